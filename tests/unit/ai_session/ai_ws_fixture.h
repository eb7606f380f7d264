/*
 * AiWsTest wraps each test in a clean session: SetUp resets the global state and installs hooks
 * that write into a HookLog, and TearDown shuts the session down before it resets the state and
 * removes the hooks. The remaining helpers join the test thread to the coroutine runtime, either
 * by blocking on a future or by polling until a condition holds. Since the session state, hooks
 * and durations belong to the whole process, tests that use them must run one after another.
 */
#pragma once
// Puts the process-wide AI session record back to its start and records what the session hands to
// the voice parts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ai_session/ai_ws.h"
#include "lib/runtime.h"
#include "fakes/fake_app.h"

namespace talvenor::testing {

// The hooks can write from runtime threads, so a test that reads the fields while a session is
// running must hold mu. snapshot() returns a copy that can be examined without the lock.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Result<json>> requests, mints;
  bool tool_call_seen = false;
  bool pending = false;
  std::optional<json> salvage;
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return calls;
  }
};

// Each hook that records holds its own shared_ptr to the log, so a late callback still has a live
// log to write to after the fixture has dropped its pointer.
inline void install_hooks(std::shared_ptr<HookLog> log) {
  AiWsHooks h;
  h.handle_stream_token = [log](AppHandle&, const json& m) { log->add("token:" + m.dump()); };
  h.cancel_answer_stream = [log](AppHandle&) { log->add("cancel_answer_stream"); };
  h.run_tool_action = [log](AppHandle&, const std::string& n, const json& a) { log->add("tool:" + n + ":" + a.dump()); };
  h.set_tool_call_seen = [log](bool v) {
    std::lock_guard l(log->mu);
    log->tool_call_seen = v;
  };
  h.voice_request_pending = [log] {
    std::lock_guard l(log->mu);
    return log->pending;
  };
  h.complete_voice_request = [log](Result<json> r) {
    std::lock_guard l(log->mu);
    // Cleared under the same lock that adds the result, so a reader who sees the new request also
    // sees that none is pending.
    log->pending = false;
    log->requests.push_back(std::move(r));
  };
  h.complete_realtime_mint = [log](Result<json> r) {
    std::lock_guard l(log->mu);
    log->mints.push_back(std::move(r));
  };
  h.ephemeral_rt_enabled = [] { return true; };
  h.prime_ephemeral_key_pool = [log](AppHandle&, const std::string& route) { log->add("prime:" + route); };
  h.salvage_streamed_reply = [log] {
    std::lock_guard l(log->mu);
    return log->salvage;
  };
  set_ai_ws_hooks(std::move(h));
}

// Waits up to `ms` for `pred`.
template <class F>
bool eventually(F pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, so a condition that came true during the final sleep still counts, and a wait
  // of 0 ms tests it at least once.
  return pred();
}

// Captures standard output or error for one scope (released even when an assertion leaves early).
class Captured {
 public:
  // GoogleTest allows one capture per stream at a time, so two objects with the same err must not
  // overlap; one of each kind may.
  explicit Captured(bool err) : err_(err) { err ? ::testing::internal::CaptureStderr() : ::testing::internal::CaptureStdout(); }
  std::string take() {
    // A capture can be ended only once. Later calls, including the destructor's, get the stored
    // text.
    if (done_) return text_;
    done_ = true;
    text_ = err_ ? ::testing::internal::GetCapturedStderr() : ::testing::internal::GetCapturedStdout();
    return text_;
  }
  ~Captured() { take(); }

 private:
  bool err_, done_ = false;
  std::string text_;
};

// Runs an operation on the runtime and waits for its result.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  // The promise is shared with the coroutine, which sets it from the runtime. The caller blocks in
  // get(), so call this from the test thread and not from a coroutine on that runtime.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(
      runtime(), [p, op = std::move(op)]() mutable -> boost::asio::awaitable<void> { p->set_value(co_await std::move(op)); },
      boost::asio::detached);
  return f.get();
}

// Runs ensure_ai_ws_connected on the runtime and waits for its result.
inline Result<void> ensure_now(AppHandle* app) {
  auto p = std::make_shared<std::promise<Result<void>>>();
  auto f = p->get_future();
  boost::asio::co_spawn(
      runtime(), [app, p]() -> boost::asio::awaitable<void> { p->set_value(co_await ensure_ai_ws_connected(app)); },
      boost::asio::detached);
  return f.get();
}

class AiWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    hooks = std::make_shared<HookLog>();
    install_hooks(hooks);
  }
  void TearDown() override {
    (void)shutdown_ai_ws();
    // Let a closing session finish before the next test reuses the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Runs after the shutdown because it also clears the shutdown flag, which must stay set while
    // the old session ends.
    reset();
    set_ai_ws_hooks({});
    set_ai_ws_backend_source({});
  }
  void reset() {
    auto& s = ai_ws_state();
    s.ready.store(false);
    // The first back-off step: the next delayed reconnect waits 2 units.
    s.reconnect_backoff_secs.store(2);
    {
      std::lock_guard l(s.sender_mu);
      s.command_sender.reset();
    }
    {
      std::lock_guard l(s.token_mu);
      s.authenticated_token.clear();
    }
    // Gives a reconnect left over from the previous test up to 2 s to finish. The flag is then
    // cleared even if the wait ran out, since a set flag would make the next test's reconnect be
    // refused.
    eventually([&] { return !s.reconnect_scheduled.load(); }, 2000);
    s.reconnect_scheduled.store(false);
    touch_ai_ws_activity();
    ai_ws_shutting_down.store(false);
    voice_flags::live_stream_active.store(false);
    voice_flags::live_stream_started.store(false);
    voice_flags::live_stream_broken.store(false);
    // Zero means that no turn has happened, so the session counts as idle and a drop does not
    // reconnect unless the test sets a stamp or marks a live stream.
    voice_flags::turn_started_ms.store(0);
    AiWsDurations d;
    // Back-off delays are counted in this unit, so a delay of 30 lasts 30 ms here instead of half
    // a minute.
    d.reconnect_unit = std::chrono::milliseconds(1);
    set_ai_ws_durations(d);
  }
  std::shared_ptr<HookLog> hooks;
  FakeApp app;
};

}  // namespace talvenor::testing
