#pragma once
// The pre-update flush handshake: the native side asks the front end to save what it holds only in
// memory ("pre-update-flush-required") and waits a bounded time for `ack_pre_update_flush`.
#include <chrono>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace talvenor {

struct AppHandle;
struct CommandEntry;
struct PreUpdateFlushState;

// How a requester's wait ended. Callers go on the same way in every case; the value is for logs.
enum class FlushWaitEnd {
  Acknowledged,  // the front end called ack_pre_update_flush
  Replaced,      // a later request took over the slot (or the slot was torn down)
  Deadline,      // the limit passed first
};

// Installs a fresh acknowledgement in the app's PreUpdateFlushState (releasing an earlier waiter at
// once), emits "pre-update-flush-required" with a null payload to every window, and waits until the
// acknowledgement, its replacement or the limit. Without a registered state it waits for nothing and
// reports Replaced. Runs on any executor of the async runtime.
boost::asio::awaitable<FlushWaitEnd> request_pre_update_flush(AppHandle& app, std::chrono::milliseconds limit);

// The same for callers outside a coroutine (a blocking-pool task or a plain thread; never a runtime
// worker, which it would block).
FlushWaitEnd request_pre_update_flush_blocking(AppHandle& app, std::chrono::milliseconds limit);

// The body of the command: takes the pending acknowledgement out of the slot and fires it. An
// acknowledgement with nothing pending, a duplicate or a late one does nothing.
void ack_pre_update_flush(PreUpdateFlushState& state);

// The command `ack_pre_update_flush` (async, no arguments, replies null).
std::span<const CommandEntry> pre_update_flush_commands();

}  // namespace talvenor
