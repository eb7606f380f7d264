// What happens when the session's socket goes away: the voice work in flight, and the next session.
#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "lib/log.h"
#include "lib/runtime.h"

namespace talvenor {
namespace asio = boost::asio;

namespace {
// Both the close handler and the error handler fail a pending voice request with this text when no
// streamed reply could be salvaged.
constexpr const char* kHiccup = "Connection hiccup \xE2\x80\x94 please try again.";
// These are searched as substrings of the lower-cased error text, so each entry has to be lower
// case or it would not match.
constexpr const char* kBenign[] = {"connection reset", "without closing handshake", "broken pipe",
                                   "connection aborted", "connection closed", "reset without closing",
                                   "eof", "os error 10054", "forcibly closed"};

bool voice_active() { return voice_flags::live_stream_active.load() || voice_flags::live_stream_started.load(); }

// The hook is optional: without one the result is dropped.
void complete_request(Result<json> r) {
  auto hooks = ai_ws_hooks();
  if (hooks.complete_voice_request) hooks.complete_voice_request(std::move(r));
}

// An unset hook and a hook with nothing to give both yield nullopt, and the callers then fail the
// request instead.
std::optional<json> salvage() {
  auto hooks = ai_ws_hooks();
  return hooks.salvage_streamed_reply ? hooks.salvage_streamed_reply() : std::nullopt;
}

asio::awaitable<void> reconnect_task(AppHandle* app, std::uint64_t delay) {
  if (delay > 0) {
    asio::steady_timer t(runtime(), ai_ws_durations().reconnect_unit * delay);
    co_await t.async_wait(asio::use_awaitable);
  }
  // Cleared before connecting, because a failed connect calls schedule_reconnect again, and a flag
  // still set would make that call return without starting the next attempt.
  ai_ws_state().reconnect_scheduled.store(false);
  // Checked after the wait, since shutdown may have begun while the timer ran.
  if (ai_ws_shutting_down.load()) co_return;
  (void)co_await ensure_ai_ws_connected(app);
}
}  // namespace

bool is_benign_disconnect(const std::string& error_text) {
  std::string lower = error_text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* p : kBenign)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

// A hold without a pending request is marked broken so that its audio is replayed at the release;
// a pending request is settled with the salvaged reply or an error. No reconnect is scheduled
// here: run_session does that once its loop has ended.
void handle_socket_closed() {
  bool pending = voice_request_pending();
  if (voice_active() && !pending) {
    voice_flags::live_stream_broken.store(true);
    log_out("[ai_ws] socket closed mid-hold \xE2\x80\x94 will replay PCM on release");
    return;
  }
  if (pending) {
    if (auto payload = salvage()) {
      log_out("[ai_ws] socket closed mid-response \xE2\x80\x94 salvaged streamed reply");
      complete_request(Result<json>(std::move(*payload)));
    } else {
      complete_request(fail(kHiccup));
    }
  }
}

// Makes the same split as handle_socket_closed, but schedules a reconnect itself for benign errors
// under a pending request and for errors outside voice work. When run_session asks again at its
// end, reconnect_scheduled turns the second call away while the first task is still waiting.
void handle_read_error(AppHandle* app, const std::string& e) {
  bool voice = voice_active();
  bool pending = voice_request_pending();
  if (voice && !pending) {
    voice_flags::live_stream_broken.store(true);
    log_out(fmt::format("[ai_ws] disconnected mid-hold ({}) \xE2\x80\x94 will replay PCM on release", e));
    return;
  }
  if (pending) {
    if (auto payload = salvage()) {
      log_out(fmt::format("[ai_ws] disconnected during voice ({}) \xE2\x80\x94 salvaged streamed reply", e));
      complete_request(Result<json>(std::move(*payload)));
    } else if (is_benign_disconnect(e)) {
      log_out(fmt::format("[ai_ws] benign reset during voice ({}) \xE2\x80\x94 asking user to retry", e));
      complete_request(fail(kHiccup));
      schedule_reconnect(app);
    } else {
      log_err(fmt::format("[ai_ws] disconnected during voice: {}", e));
      complete_request(fail(kHiccup));
    }
    return;
  }
  if (is_benign_disconnect(e)) log_out("[ai_ws] socket dropped (idle/benign)");
  else log_err(fmt::format("[ai_ws] read error: {}", e));
  schedule_reconnect(app);
}

// Returns the delay in backoff units, where 0 means at once, or nullopt when no task was started:
// shutting down, idle, or one already scheduled.
std::optional<std::uint64_t> schedule_reconnect(AppHandle* app, bool after_failed_connect) {
  if (ai_ws_shutting_down.load()) return std::nullopt;
  auto& s = ai_ws_state();
  bool busy = voice_active() || voice_flags::live_stream_broken.load();
  if (!busy) {
    bool idle = false;
    std::uint64_t started = voice_flags::turn_started_ms.load();
    if (started == 0) {
      idle = true;
    } else {
      auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      if (since_epoch.count() >= 0) {
        auto now_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
        // A start time ahead of the clock counts as zero elapsed; the unsigned subtraction would
        // otherwise wrap to a huge value and read as idle.
        std::uint64_t elapsed = now_ms > started ? now_ms - started : 0;
        idle = elapsed >= ai_ws_durations().idle_turn_ms;
      }
    }
    if (idle) {
      log_out("[ai_ws] idle \xE2\x80\x94 will reconnect on next use");
      return std::nullopt;
    }
  }
  // The exchange both tests and claims the slot, so two concurrent callers cannot each start a
  // task.
  if (s.reconnect_scheduled.exchange(true)) return std::nullopt;
  std::uint64_t delay = 0;
  // A failed connect takes the backoff path even during a hold, or an unreachable server would be
  // retried in a tight loop.
  if (busy && !after_failed_connect) {
    log_out("[ai_ws] reconnecting immediately\xE2\x80\xA6");
  } else {
    std::uint64_t c = s.reconnect_backoff_secs.load();
    // Clamped to 1..30 and doubled for the next call: from a stored 0 the delays run 1, 2, 4, 8,
    // 16, 30, 30. The immediate path leaves the stored value alone.
    delay = std::max<std::uint64_t>(std::min<std::uint64_t>(c, 30), 1);
    s.reconnect_backoff_secs.store(std::min<std::uint64_t>(2 * delay, 30));
    log_out(fmt::format("[ai_ws] reconnecting in {}s (keep-warm)\xE2\x80\xA6", delay));
  }
  asio::co_spawn(runtime(), reconnect_task(app, delay), asio::detached);
  return delay;
}

}  // namespace talvenor
