#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvenor {

// The state of the update flow, behind one lock that is never held while emitting or waiting.
struct StartupUpdateState {
  mutable std::mutex mu;
  std::optional<std::string> status, message, phase, version;
  bool running = false;
  bool finished = false;
};

// The slot of the pending pre-update flush acknowledgement (see updates/pre_update_flush.h). A new
// request replaces the pending signal, which releases the earlier waiter at once.
struct FlushSignal;
struct PreUpdateFlushState {
  std::mutex mu;  // held only to replace or take the slot
  std::shared_ptr<FlushSignal> pending;
};

}  // namespace talvenor
