/*
 * Lets an update wait a bounded time until unsaved state has been flushed. A request puts a new
 * signal into the shared slot, fires the one it displaced, emits the event and then waits on a
 * strand of its own. The acknowledgement command takes the signal out of the slot and fires it.
 * The signal's end value, guarded by its mutex, settles the outcome once; the wake callback only
 * cuts the timer short so that the waiter looks at that value.
 */
#include "updates/pre_update_flush.h"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "updates/update_state.h"

namespace talvenor {

namespace asio = boost::asio;

// One pending acknowledgement: the slot holds it until an acknowledgement or the next request fires
// it. The first `fire` wins; a waiter that gave up marks it ended so a late fire does nothing.
struct FlushSignal {
  std::mutex mu;
  std::optional<FlushWaitEnd> end;
  std::function<void()> wake;

  void fire(FlushWaitEnd e) {
    // The callback is moved out and called after the unlock, so it never runs with the mutex held.
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      if (end) return;
      end = e;
      w = std::move(wake);
    }
    if (w) w();
  }
};

namespace {

// Waits on a strand: a wake posted by `fire` cancels the timer only after the wait has begun.
asio::awaitable<FlushWaitEnd> wait_for_signal(std::shared_ptr<FlushSignal> signal,
                                              std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_at(deadline);
  {
    std::weak_ptr<asio::steady_timer> weak = timer;
    std::lock_guard lock(signal->mu);
    // Asio timers must not be used from two threads at once, so the cancel is posted to the
    // waiter's executor. The weak pointer makes a cancel that arrives after the wait has ended do
    // nothing.
    signal->wake = [weak, ex] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
  for (;;) {
    {
      std::lock_guard lock(signal->mu);
      // Looked at before each wait, so a signal fired before the wake was installed is still seen.
      if (signal->end) {
        signal->wake = nullptr;
        co_return *signal->end;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        signal->end = FlushWaitEnd::Deadline;
        signal->wake = nullptr;
        co_return FlushWaitEnd::Deadline;
      }
    }
    boost::system::error_code ec;
    // The error code is not examined: expiry and cancellation both return to the checks above,
    // which tell them apart.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<FlushWaitEnd> request_pre_update_flush(AppHandle& app, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto state = app.states().try_get<PreUpdateFlushState>();
  if (!state) co_return FlushWaitEnd::Replaced;
  auto signal = std::make_shared<FlushSignal>();
  std::shared_ptr<FlushSignal> replaced;
  {
    std::lock_guard lock(state->mu);
    // The slot is filled before the event goes out; otherwise a quick acknowledgement would find
    // nothing to fire.
    replaced = std::exchange(state->pending, signal);
  }
  if (replaced) replaced->fire(FlushWaitEnd::Replaced);
  app.emit("pre-update-flush-required", nullptr);
  co_return co_await asio::co_spawn(asio::make_strand(runtime()), wait_for_signal(signal, deadline),
                                    asio::use_awaitable);
}

FlushWaitEnd request_pre_update_flush_blocking(AppHandle& app, std::chrono::milliseconds limit) {
  return asio::co_spawn(runtime(), request_pre_update_flush(app, limit), asio::use_future).get();
}

void ack_pre_update_flush(PreUpdateFlushState& state) {
  std::shared_ptr<FlushSignal> pending;
  {
    std::lock_guard lock(state.mu);
    pending = std::exchange(state.pending, nullptr);
  }
  if (pending) pending->fire(FlushWaitEnd::Acknowledged);
}

namespace {

Reply ack_command(Invocation& in) {
  std::shared_ptr<PreUpdateFlushState> state;
  if (!in.state("state", state)) return in.failure();
  ack_pre_update_flush(*state);
  return Reply::null();
}

const CommandEntry kCommands[] = {
    {"ack_pre_update_flush", CommandKind::Async, ack_command},
};

}  // namespace

std::span<const CommandEntry> pre_update_flush_commands() { return kCommands; }

}  // namespace talvenor
