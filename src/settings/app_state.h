#pragma once
#include <atomic>
#include <mutex>
#include <string>

namespace talvenor {

// Process-wide sign-in state. Each text behind its own lock; readers copy and release at once.
struct AppState {
  mutable std::mutex token_mu;
  std::string access_token;
  mutable std::mutex user_mu;
  std::string active_user_id;  // stored trimmed
  mutable std::mutex hint_mu;
  std::string dictionary_hint;
  std::atomic<bool> is_authenticated{false};
};

struct TraySettings {
  std::atomic<bool> minimize_to_tray{false};
};

}  // namespace talvenor
