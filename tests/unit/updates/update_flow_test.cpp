/*
 * Drives the update flow through a faked app: code takes or gives back the screen lock, completes,
 * replays or aborts an update, and the recorded events, process-wide flags and files on disk are
 * then compared. The flags and the shared StartupUpdateState carry the outcome from one call to
 * the next, so the order of calls inside a test matters. Waiting times are cut to milliseconds
 * through update_timings() before the timed code runs. The last test serves a manifest from a
 * second thread and reads it back over a real loopback socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "update_fixture.h"
#include "updates/manifest_server.h"
#include "updates/update_flow.h"
#include "updates/update_session.h"

namespace talvenor {
namespace {

using testing::UpdateTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(UpdateTest, TheScreenLockIsTakenAndGivenBackOnce) {
  auto state = app.state<StartupUpdateState>();
  end_update_ui_lock(app);  // nothing held: nothing happens
  EXPECT_TRUE(app.events().empty());
  begin_update_ui_lock(app);
  // The second call adds no events: the three names expected below all come from the first.
  begin_update_ui_lock(app);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"processing-end", "update-flow-active", "startup-update-phase"}));
  EXPECT_EQ(app.events()[2].payload, (json{{"phase", "preparing"}}));
  EXPECT_FALSE(state->phase);  // not recorded
  // While a run is under way the lock stays.
  state->running = true;
  app.clear_events();
  end_update_ui_lock(app);
  EXPECT_TRUE(flags::update_ui_locked.load());
  // A run that ends with "none" under the lock: the complete event, then inactive, hotkeys still down.
  complete_startup_update(app, *state, "none");
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"startup-update-complete", "update-flow-active"}));
  EXPECT_TRUE(flags::update_ui_locked.load());
  app.clear_events();
  // Completing the run also cleared running, which is why the call that was refused above now
  // releases the lock.
  end_update_ui_lock(app);
  EXPECT_FALSE(flags::update_ui_locked.load());
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"update-flow-active"});
  // While an update is active neither command does anything.
  flags::update_flow_active = true;
  app.clear_events();
  begin_update_ui_lock(app);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateTest, AnErrorDropsTheStagedRecordAndTheReplayRepeatsTheOutcome) {
  auto state = app.state<StartupUpdateState>();
  write(data() / "pending-post-update.json", "{}");
  flags::update_flow_active = true;
  // Completion emits its own event first and "update-flow-active" after it, so index 0 below is
  // the outcome.
  complete_startup_update(app, *state, "error", "boom");
  EXPECT_FALSE(fs::exists(data() / "pending-post-update.json"));
  EXPECT_EQ(app.events()[0].payload, (json{{"status", "error"}, {"message", "boom"}}));
  EXPECT_EQ(count("update-flow-active"), 1);
  app.clear_events();
  replay_startup_update_state(app, *state);
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"startup-update-complete"});
  EXPECT_EQ(app.events()[0].payload, (json{{"status", "error"}, {"message", "boom"}}));
  // A run before its first phase replays nothing.
  state->running = true;
  state->phase.reset();
  app.clear_events();
  replay_startup_update_state(app, *state);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateTest, TheAbortRunsOnceAndOnlyWhenThereIsAnUpdate) {
  update_timings().abort_exit_delay = 10ms;
  abort_startup_update(app, "update aborted");  // nothing to abort
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(flags::update_abort_started.load());
  // The marker alone counts as an update to abort.
  ASSERT_TRUE(write_update_session("2.0.0", "inst-1"));
  write(local() / "pending" / "x", "x");
  // Either thread may win, so the test counts aborted events and does not check which reason was
  // sent.
  std::thread a([&] { abort_startup_update(app, "offline during update"); });
  std::thread b([&] { abort_startup_update(app, "app closed during update"); });
  a.join();
  b.join();
  EXPECT_EQ(count("startup-update-aborted"), 1);
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_FALSE(fs::exists(data() / "update-in-progress.json"));
  EXPECT_FALSE(fs::exists(local() / "pending"));
  auto state = app.state<StartupUpdateState>();
  EXPECT_EQ(state->status, "aborted");
  EXPECT_TRUE(state->finished);
}

TEST_F(UpdateTest, TheWatchdogCountsOfflineAnswersInARow) {
  update_timings().watchdog_interval = 1ms;
  update_timings().abort_exit_delay = 1ms;
  // Three offline answers in a row abort; an online one starts the count again. Row one goes 2
  // offline, online, 1 offline, online, then 3 offline, so it aborts on probe 8. Row two never
  // gets past 2.
  struct Case {
    std::vector<bool> answers;
    bool aborts;
    size_t probes;
  } cases[] = {
      {{false, false, true, false, true, false, false, false}, true, 8},
      {{false, false, true, false, false}, false, 5},
  };
  for (auto& c : cases) {
    reset_flags();
    app.clear_events();
    flags::update_flow_active = true;
    size_t i = 0;
    set_connectivity_probe_for_tests([&] {
      bool online = i < c.answers.size() ? c.answers[i] : true;
      // When no abort is due, the last scripted answer also ends the update, since the watchdog
      // would otherwise keep probing. In the aborting row the flag is left alone, so the watchdog
      // has to stop by itself.
      if (++i >= c.answers.size() && !c.aborts) flags::update_flow_active = false;  // the update ends
      return online;
    });
    update_offline_watchdog(app);
    EXPECT_EQ(i, c.probes);
    EXPECT_EQ(count("startup-update-aborted"), c.aborts ? 1 : 0);
  }
  // An abort request is acted on at the next look.
  reset_flags();
  app.clear_events();
  flags::update_flow_active = true;
  flags::update_abort_requested = true;
  update_offline_watchdog(app);
  // Must be an ASSERT, because back() on an empty list is undefined.
  ASSERT_EQ(count("startup-update-aborted"), 1);
  EXPECT_EQ(app.events().back().payload, (json{{"reason", "update aborted"}}));
}

// Sends one request and reads until the server closes the connection, so it depends on the server
// doing so after each reply. A failed connect gives "refused", which tells a closed port from an
// empty answer.
std::string fetch(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "refused";
  }
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(UpdateTest, TheManifestServerAnswersEveryRequestForItsLifetime) {
  // The lifetime has to cover all three requests below, including the silent one, which uses up
  // the 100 ms read limit.
  update_timings().manifest_lifetime = 600ms;
  update_timings().manifest_read = 100ms;
  auto listener = bind_manifest_listener();
  ASSERT_TRUE(listener) << listener.error();
  // The "é" takes two bytes in UTF-8, so these 13 characters make the Content-Length of 14
  // expected below. A length counted in characters would fail.
  std::string body = R"({"notes":"é"})";
  std::atomic<bool> ready{false};
  std::thread server([&] { manifest_server_task(listener->fd, body, [&] { ready = true; }); });
  const std::string want = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
                           "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body;
  EXPECT_EQ(fetch(listener->port, "GET /latest.json HTTP/1.1\r\nHost: x\r\n\r\n"), want);
  EXPECT_EQ(fetch(listener->port, "POST /other HTTP/1.1\r\n\r\n"), want);
  EXPECT_EQ(fetch(listener->port, ""), want);  // nothing sent: answered after the read limit
  server.join();
  EXPECT_TRUE(ready.load());
  EXPECT_EQ(fetch(listener->port, "GET / HTTP/1.1\r\n\r\n"), "refused");
}

}  // namespace
}  // namespace talvenor
