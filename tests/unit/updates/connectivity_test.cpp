/*
 * Runs the connectivity probe, the server clock, the purge-aware send and the silent update check
 * against scripted servers on the loopback interface. Each test starts its servers, publishes
 * their addresses through environment variables with targets(), and only then calls the code under
 * test. Waits are judged by elapsed time against shortened limits, so the numeric bounds depend on
 * the timings set in the fixture. What the servers recorded shows which requests went out, or that
 * none did.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "update_fixture.h"
#include "updates/update_pipeline.h"

namespace talvenor {
namespace {

using testing::LoopbackHttp;
using testing::UpdateTest;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Captures its arguments by value because the reply runs later, on the server's thread. The extra
// text must be whole header lines, each ending in CRLF, since response() pastes it right before
// the blank line.
LoopbackHttp::Reply status(int code, std::string extra = "") {
  return [code, extra](const std::string&) { return LoopbackHttp::response(code, "", extra); };
}
// An empty optional makes the server hold the connection open, so the client meets silence rather
// than a refused or closed connection.
LoopbackHttp::Reply silent() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

class ProbeTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // Must follow the base SetUp; the base TearDown puts the default timings back. The bounds in
    // the silence test are built on these 500 ms.
    update_timings().probe_total = 500ms;
    update_timings().probe_connect = 250ms;
  }
  // Each address is followed by a comma, so the list also ends with one: two servers give
  // "A/generate_204,B/generate_204,". The servers are only borrowed and have to outlive the probe.
  void targets(const std::vector<const LoopbackHttp*>& publics, const LoopbackHttp* backend, std::string slashes = "") {
    std::string urls;
    for (auto* p : publics) urls += p->url("/generate_204") + ",";
    setenv("TALVENOR_PROBE_URLS", urls.c_str(), 1);
    if (backend) setenv("SUPABASE_URL", (backend->url() + slashes).c_str(), 1);
    else setenv("SUPABASE_URL", "http://127.0.0.1:1", 1);  // nothing listens there
  }
};

TEST_F(ProbeTest, WhatCountsAsOnline) {
  // A redirect or a 200, as a login portal gives, does not count as online for a public address; a
  // 204 does. For the backend a 503 or 401 is enough, but a 301 is not.
  LoopbackHttp redirect(status(302, "Location: http://portal/\r\n")), login(status(200)), ok(status(204));
  LoopbackHttp health503(status(503)), health301(status(301, "Location: /x\r\n")), health401(status(401));
  struct Case {
    const char* name;
    std::vector<const LoopbackHttp*> publics;
    const LoopbackHttp* backend;
    bool online;
  } cases[] = {
      {"portal answers, backend down", {&redirect, &login}, nullptr, false},
      {"backend 503", {&redirect, &login}, &health503, true},
      {"backend 401", {&redirect}, &health401, true},
      {"backend 301", {&redirect}, &health301, false},
      {"a public 204", {&login, &ok}, nullptr, true},
  };
  for (auto& c : cases) {
    targets(c.publics, c.backend, "//");
    EXPECT_EQ(probe_connectivity(), c.online) << c.name;
  }
  // The trailing slashes of the base address are dropped: exactly one before the path.
  bool seen = false;
  // rfind with position 0 is a prefix test. One match among the recorded requests is enough.
  for (auto& r : health503.received()) seen = seen || r.rfind("GET /auth/v1/health HTTP/1.1", 0) == 0;
  EXPECT_TRUE(seen);
}

TEST_F(ProbeTest, TheFirstOnlineAnswerEndsTheProbeAndSilenceEndsItAtTheTimeOut) {
  LoopbackHttp hung(silent()), ok(status(204)), hung2(silent());
  targets({&hung, &ok}, nullptr);
  auto t0 = Clock::now();
  EXPECT_TRUE(probe_connectivity());
  // Well under the 500 ms total, so a probe that also waited for the hung server would fail here.
  EXPECT_LT(secs_since(t0), 0.3);
  targets({&hung, &hung2}, &hung);
  t0 = Clock::now();
  EXPECT_FALSE(probe_connectivity());
  EXPECT_GE(secs_since(t0), 0.45);
  // Three silent targets tried one after another at 500 ms each would take 1.5 s, so this bound
  // requires them to share one limit.
  EXPECT_LT(secs_since(t0), 1.5);
}

TEST_F(ProbeTest, TheServerClock) {
  // The first two dates are the same instant: 10:12:31 at +0200 is 08:12:31 GMT. The result is in
  // milliseconds, hence the three zeros at the end.
  struct Case {
    const char* name;
    std::string date;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"GMT", "Tue, 15 Nov 1994 08:12:31 GMT", 784887151000},
      {"offset", "Tue, 15 Nov 1994 10:12:31 +0200", 784887151000},
      {"non-ASCII", "Tue, 15 Nov 1994 08:12:31 GMT\xC3\xA9", std::nullopt},
      {"unreadable", "yesterday-ish", std::nullopt},
  };
  for (auto& c : cases) {
    // Each case has a new server on a new port, so the targets are set again every time.
    LoopbackHttp server(status(204, "Date: " + c.date + "\r\n"));
    targets({&server}, nullptr);
    EXPECT_EQ(server_time_ms(), c.want) << c.name;
  }
  LoopbackHttp nodate(status(204));
  targets({&nodate}, nullptr);
  EXPECT_EQ(server_time_ms(), std::nullopt);
  // A server that never answers: none after the time-out.
  update_timings().server_time_total = 300ms;
  LoopbackHttp hung(silent());
  targets({&hung}, nullptr);
  auto t0 = Clock::now();
  EXPECT_EQ(server_time_ms(), std::nullopt);
  // Slightly under the 300 ms limit: the call has to wait for an answer, not give up early.
  EXPECT_GE(secs_since(t0), 0.25);
}

TEST_F(ProbeTest, APurgeAbandonsTheRequest) {
  LoopbackHttp hung(silent());
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, hung.url("/").c_str());
  // A purge after the snapshot and before the send: at once, no request made.
  auto snapshot = flags::request_purge_generation.load();
  // A step of two here and of one below: both must count as a purge, whatever the size of the
  // difference.
  flags::request_purge_generation.fetch_add(2);
  auto t0 = Clock::now();
  EXPECT_EQ(send_unless_purged(easy, snapshot).kind, SendOutcome::Kind::Purged);
  EXPECT_LT(secs_since(t0), 0.02);
  // A purge while waiting: within about one look.
  snapshot = flags::request_purge_generation.load();
  // The server stays silent, so only this thread can end the send early. About 100 ms of the 0.4 s
  // allowed pass before the purge happens.
  std::thread purge([] {
    std::this_thread::sleep_for(100ms);
    flags::request_purge_generation.fetch_add(1);
  });
  t0 = Clock::now();
  EXPECT_EQ(send_unless_purged(easy, snapshot).kind, SendOutcome::Kind::Purged);
  EXPECT_LT(secs_since(t0), 0.4);
  // Joined before it goes out of scope, as destroying a joinable std::thread terminates the
  // program.
  purge.join();
  curl_easy_cleanup(easy);
}

TEST_F(ProbeTest, TheBackendCheckAndItsReplies) {
  struct Case {
    const char* name;
    int code;
    std::string body;
    const char* client;
    std::string want;  // silent check reply, dumped
  } cases[] = {
      {"missing manifest", 200, R"({"status":"update_available"})", "1.0.0",
       R"({"message":"update_available missing manifest","status":"error"})"},
      {"null manifest", 200, R"({"status":"update_available","manifest":null})", "1.0.0", R"({"status":"none"})"},
      {"same version", 200, R"({"status":"update_available","manifest":{"version":"1.0.0"}})", "1.0.0", R"({"status":"none"})"},
      {"newer", 200, R"({"status":"update_available","manifest":{"version":"1.0.1"}})", "1.0.0",
       R"({"status":"available","version":"1.0.1"})"},
      {"two parts", 200, R"({"status":"update_available","manifest":{"version":"1.2"}})", "1.2.9", R"({"status":"none"})"},
      {"pre-release", 200, R"({"status":"update_available","manifest":{"version":"1.0.1-rc1"}})", "1.0.0", R"({"status":"none"})"},
      {"other status", 200, R"({"status":"up_to_date"})", "1.0.0", R"({"status":"none"})"},
      {"server error", 500, "oops", "1.0.0", R"({"message":"update RPC HTTP error: oops","status":"error"})"},
      {"empty error", 500, "", "1.0.0", R"({"message":"update RPC HTTP error: ","status":"error"})"},
  };
  LoopbackHttp ok(status(204));
  for (auto& c : cases) {
    // Capturing the case by reference is fine because the server ends with this loop pass.
    LoopbackHttp backend([&](const std::string&) { return LoopbackHttp::response(c.code, c.body); });
    // The public 204 makes the probe report online, whatever code the backend case returns.
    targets({&ok}, &backend);
    setenv("SUPABASE_ANON_KEY", "anon-1", 1);
    app.ctx.package.version = *parse_semver(c.client);
    EXPECT_EQ(check_for_update_silent(app).dump(), c.want) << c.name;
    // The probe may have asked this same server for its health, so the update request is the last
    // one recorded.
    auto req = backend.received().back();
    EXPECT_EQ(req.rfind("POST /rest/v1/rpc/check_app_update HTTP/1.1", 0), 0u) << c.name;
    EXPECT_NE(req.find("apikey: anon-1"), std::string::npos);
    EXPECT_NE(req.find("Authorization: Bearer anon-1"), std::string::npos);
    EXPECT_NE(req.find(std::string("{\"client_version\":\"") + c.client + "\"}"), std::string::npos);
  }
  LoopbackHttp garbage(status(200));
  targets({&ok}, &garbage);
  // Only the start is compared; the rest is the parser's own text. The 200 reply has an empty
  // body, which is not valid JSON.
  EXPECT_EQ(check_for_update_silent(app)["message"].get<std::string>().rfind("update RPC parse failed: ", 0), 0u);
  // Busy or offline: the backend is not asked.
  int before = garbage.requests();
  app.state<StartupUpdateState>()->running = true;
  EXPECT_EQ(check_for_update_silent(app), (json{{"status", "busy"}}));
  app.state<StartupUpdateState>()->running = false;
  // Stays in place until TearDown clears it, so nothing that needs the real probe may follow in
  // this test.
  set_connectivity_probe_for_tests([] { return false; });
  EXPECT_EQ(check_for_update_silent(app), (json{{"status", "skipped_offline"}}));
  EXPECT_EQ(garbage.requests(), before);
  // Covers the whole test: none of the silent checks above may emit an event.
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace talvenor
