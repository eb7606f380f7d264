/*
 * Runs the loopback server through which a running instance takes flush requests and deep links,
 * and checks the exact bytes it answers. The fixture starts a listener in a temporary data
 * directory, reads port and token back from the record file it publishes, and builds requests from
 * them. Accepted requests lead to the flush wait or to a deep link, whose effects show as events
 * and window operations in FakeApp. Window work is queued for the main thread, so it shows only
 * after run_main_jobs. Later tests cover the removal of the record, the choice of window and the
 * record parser.
 */
#include "core/instance_coordination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "unit/core/loopback_client.h"
#include "core/app_lifecycle.h"
#include "core/single_launch.h"
#include "settings/file_writer.h"
#include "fakes/fake_app.h"
#include "app/run.h"
#include "updates/pre_update_flush.h"
#include "updates/update_state.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::raw_request;

constexpr std::string_view kOkBytes =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view kBadBytes = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbiddenBytes = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFoundBytes = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

class CoordinationServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvenor-coord-XXXXXX";
    root = ::mkdtemp(tmpl);
    dir = root / "data" / "Talvenor";
    register_managed_states(app.registry, shared, "inst-1");
    app.add_window("overlay");
    app.add_window("main").minimized = true;
    // Only a wait that ran to its limit counts as a failed flush; any other end of the wait counts
    // as done.
    set_instance_flush_handshake([](AppHandle& a, std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
      co_return co_await request_pre_update_flush(a, limit) != FlushWaitEnd::Deadline;
    });
    CoordinationOptions options;
    // Time bounds further down are built on these two values: a missing body is refused at about
    // 1000 ms and an unacknowledged flush is answered at about 600 ms.
    options.durations = {.request_read = 1000ms, .flush_wait = 600ms};
    options.data_dir = [this]() -> Result<fs::path> { return dir; };
    ::testing::internal::CaptureStderr();
    listener = start_flush_server_listener(app, options);
    started_log = ::testing::internal::GetCapturedStderr();
    std::ifstream in(dir / "instance-coordination.json");
    std::stringstream text;
    text << in.rdbuf();
    record_text = text.str();
    auto rec = parse_instance_coordination(record_text);
    ASSERT_TRUE(rec);
    record = *rec;
  }
  void TearDown() override {
    // The listener uses app, so it is stopped while app is still alive, and before the handshake
    // and the directory it was started with are taken away.
    listener->stop();
    std::this_thread::sleep_for(50ms);
    set_instance_flush_handshake(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Puts the valid token into the request. extra is placed between header lines, so each line in
  // it has to bring its own CR LF.
  std::string head(std::string_view request_line, std::string_view extra = "") const {
    return fmt::format("{}\r\nHost: 127.0.0.1\r\n{}: {}\r\n{}Connection: close\r\n\r\n", request_line,
                       kInstanceTokenHeader, record.token, extra);
  }
  std::string deep_link_request(std::string_view body) const {
    return head("POST /deeplink HTTP/1.1", fmt::format("Content-Length: {}\r\n", body.size())) + std::string(body);
  }
  std::string send(const std::vector<std::string>& parts, std::chrono::milliseconds pause = 0ms) {
    return raw_request(record.flush_port, parts, pause).bytes;
  }
  std::vector<testing::EmittedEvent> events_named(std::string_view name) {
    std::vector<testing::EmittedEvent> out;
    for (auto& e : app.events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  fs::path root, dir;
  FakeApp app;
  SharedStates shared;
  std::shared_ptr<CoordinationListener> listener;
  std::string started_log, record_text;
  InstanceCoordination record;
};

TEST_F(CoordinationServerTest, PublishesItsPortPidAndTokenInAPrivateFile) {
  EXPECT_EQ(record.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(record.flush_port, 0);
  ASSERT_EQ(record.token.size(), 64u);
  EXPECT_EQ(record.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Fixes the compact form and the key order on writing, though the parser also takes another
  // order. Doubled braces are fmt's way to print one.
  EXPECT_EQ(record_text, fmt::format(R"({{"pid":{},"flush_port":{},"token":"{}"}})", record.pid, record.flush_port,
                                     record.token));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "instance-coordination.json").c_str(), &st), 0);
  // The file holds the token, so file and directory are closed to group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(started_log.find(fmt::format("[Talvenor] instance flush server listening on 127.0.0.1:{} (pid {})",
                                         record.flush_port, record.pid)),
            std::string::npos);
  EXPECT_EQ(started_log.find(record.token), std::string::npos);  // never logged
  // A second listener of a newer start replaces the record with its own token.
  auto other = start_flush_server_listener(app, {.durations = {}, .data_dir = [this]() -> Result<fs::path> { return dir; }});
  // Both listeners run in this process and so share a pid; the lookup by pid still finds a record,
  // and the new token shows that it was replaced.
  auto now = find_instance_flush_port(dir, record.pid);
  ASSERT_TRUE(now);
  EXPECT_NE(now->token, record.token);
  other->stop();
}

// Paths are matched by their start, so /flushes and /flush?x=1 count as flushes, while methods
// must match exactly: get in lower case and HEAD are not found. /deeplink takes no GET.
TEST_F(CoordinationServerTest, RouteTable) {
  struct Case {
    std::string request;
    std::string_view answer;
  };
  // The flush answers after its shortened wait (nobody acknowledges), so each flush costs 600 ms.
  const Case cases[] = {
      {head("GET /flushes HTTP/1.1"), kOkBytes},
      {head("GET /flush?x=1 HTTP/1.1"), kOkBytes},
      {head("POST /flush HTTP/1.1"), kOkBytes},
      {head("get /flush HTTP/1.1"), kNotFoundBytes},
      {head("HEAD /flush HTTP/1.1"), kNotFoundBytes},
      {head("GET / HTTP/1.1"), kNotFoundBytes},
      {head("GET /deeplink HTTP/1.1"), kNotFoundBytes},
  };
  // The requests of the table are sent at once from their own threads, so the flush waits overlap
  // and do not add up; r is a copy for each thread.
  std::vector<std::future<std::string>> replies;
  for (const auto& c : cases)
    replies.push_back(std::async(std::launch::async, [&, r = c.request] { return raw_request(record.flush_port, {r}, 0ms, false).bytes; }));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(replies[i].get(), cases[i].answer) << cases[i].request;
  // A connection that closes without sending anything.
  EXPECT_EQ(raw_request(record.flush_port, {}, 0ms, false).bytes, kNotFoundBytes);
  // A request longer than the buffer: only its first 8192 bytes count.
  std::string big = head("GET /nothing HTTP/1.1") + std::string(20000, 'x');
  EXPECT_EQ(raw_request(record.flush_port, {big}, 0ms, false).bytes, kNotFoundBytes);
}

TEST_F(CoordinationServerTest, DeepLinkBodiesAreTrimmedOrRefused) {
  struct Case {
    std::string request;
    std::string_view answer;
    std::string link;
  };
  const std::string h = head("POST /deeplink HTTP/1.1");
  // The scheme must stand at the very start of the trimmed body and in lower case. The two bad
  // lengths differ: 9000 promises more than the 12 bytes sent, and nine is no number at all.
  const Case cases[] = {
      {deep_link_request("   talvenor://auth/callback?code=abc\r\n"), kOkBytes, "talvenor://auth/callback?code=abc"},
      {h + "talvenor://x", kOkBytes, "talvenor://x"},  // no Content-Length: what came with the head
      {"POST /deeplink HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kInstanceTokenHeader) + ": " + record.token +
           "\r\n\r\n",
       kBadBytes, ""},  // nothing after the blank line
      {deep_link_request("https://example.com/?talvenor://x"), kBadBytes, ""},
      {deep_link_request("Talvenor://x"), kBadBytes, ""},
      {deep_link_request("talvenor://\xff\xfe"), kBadBytes, ""},
      {head("POST /deeplink HTTP/1.1", "Content-Length: 9000\r\n") + "talvenor://x", kBadBytes, ""},
      {head("POST /deeplink HTTP/1.1", "Content-Length: nine\r\n") + "talvenor://x", kBadBytes, ""},
  };
  for (const auto& c : cases) {
    app.clear_events();
    EXPECT_EQ(raw_request(record.flush_port, {c.request}, 0ms, false).bytes, c.answer) << c.request;
    auto got = events_named("talvenor-deep-link");
    if (c.link.empty()) {
      EXPECT_TRUE(got.empty()) << c.request;
      continue;
    }
    // One link is emitted twice, once without a target and once addressed to main, with the same
    // payload: an object whose urls is an array of one link.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].target, "");
    EXPECT_EQ(got[1].target, "main");
    for (const auto& e : got) EXPECT_EQ(e.payload, json({{"urls", {c.link}}}));
  }
  // A request without a blank line never reaches the body check.
  std::string no_blank = "POST /deeplink HTTP/1.1\r\n" + std::string(kInstanceTokenHeader) + ": " + record.token + "\r\n";
  EXPECT_EQ(raw_request(record.flush_port, {no_blank}, 0ms, false).bytes, kBadBytes);

  // The main window comes forward (on the main thread), the overlay is left alone.
  app.run_main_jobs();
  auto& main = *app.windows.at("main");
  // Two of the cases above were accepted and each queued one pass of three steps, hence six
  // entries; the refused ones queued nothing.
  EXPECT_EQ(main.ops, (std::vector<std::string>{"unminimize", "show", "set_focus", "unminimize", "show", "set_focus"}));
  EXPECT_TRUE(app.windows.at("overlay")->ops.empty());
}

TEST_F(CoordinationServerTest, ABodyThatArrivesLaterIsReadAndOneThatNeverComesIsRefused) {
  const std::string link = "talvenor://auth/callback?code=x";
  std::string h = head("POST /deeplink HTTP/1.1", fmt::format("Content-Length: {}\r\n", link.size()));
  EXPECT_EQ(send({h, link}, 300ms), kOkBytes);
  ASSERT_EQ(events_named("talvenor-deep-link").size(), 2u);

  app.clear_events();
  // The connection stays open, so the server cannot take a closed stream as the end of the body
  // and has to wait out its limit.
  auto reply = raw_request(record.flush_port, {h}, 0ms, /*keep_open=*/true);
  EXPECT_EQ(reply.bytes, kBadBytes);
  EXPECT_GE(reply.took, 900ms);  // refused at the read limit, not before
  EXPECT_LT(reply.took, 3000ms);
  EXPECT_TRUE(events_named("talvenor-deep-link").empty());

  // The program's own client sends head and body as two writes and is delivered.
  EXPECT_TRUE(hand_off_deep_link(dir, record.pid, link, SingleLaunchDurations{}));
}

TEST_F(CoordinationServerTest, WithoutTheTokenOrFromAWebPageNothingHappens) {
  const std::string link_body = "talvenor://auth/callback?code=x";
  // 31 is the length of link_body: 8 for the scheme name, 3 for :// and 20 for
  // auth/callback?code=x. The body is complete, so only the headers can be the reason for the
  // refusal.
  const std::string bare = "POST /deeplink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 31\r\n\r\n" + link_body;
  const std::string wrong_token = "POST /deeplink HTTP/1.1\r\n" + std::string(kInstanceTokenHeader) + ": " +
                                  std::string(64, 'a') + "\r\nContent-Length: 31\r\n\r\n" + link_body;
  // Carries the right token; the Origin header alone is enough to refuse it, and so is origin:
  // null in lower case further down.
  const std::string with_origin =
      head("POST /deeplink HTTP/1.1", "Origin: http://evil.example\r\nContent-Length: 31\r\n") + link_body;
  // The first token is right, but a second token header makes the request ambiguous and it is
  // refused.
  const std::string twice =
      head("POST /deeplink HTTP/1.1", fmt::format("{}: {}\r\nContent-Length: 31\r\n", kInstanceTokenHeader, "b")) +
      link_body;
  for (const auto& r : {bare, wrong_token, with_origin, twice, std::string("GET /flush HTTP/1.1\r\n\r\n"),
                        head("GET /flush HTTP/1.1", "origin: null\r\n")})
    EXPECT_EQ(send({r}), kForbiddenBytes) << r;
  EXPECT_TRUE(events_named("talvenor-deep-link").empty());
  EXPECT_TRUE(events_named("pre-update-flush-required").empty());
  app.run_main_jobs();
  EXPECT_TRUE(app.windows.at("main")->ops.empty());
}

TEST_F(CoordinationServerTest, FlushWaitsForTheFrontEndAndALaterRequestReleasesTheEarlier) {
  // Acknowledged at once: ok without waiting out the limit.
  auto state = app.registry.try_get<PreUpdateFlushState>();
  // Plays the front end: it acknowledges as soon as the event is emitted.
  auto id = app.listen("pre-update-flush-required", [state](const json&) { ack_pre_update_flush(*state); });
  auto fast = raw_request(record.flush_port, {head("GET /flush HTTP/1.1")});
  EXPECT_EQ(fast.bytes, kOkBytes);
  EXPECT_LT(fast.took, 500ms);
  app.unlisten(id);

  // Two overlapping flushes with no acknowledgement: the first ends when the second arrives, the second
  // at the limit, with the log line.
  ::testing::internal::CaptureStderr();
  auto first = std::async(std::launch::async, [&] { return raw_request(record.flush_port, {head("GET /flush HTTP/1.1")}); });
  // The gap lets the first request reach its wait before the second is sent, so the first ends
  // after about 200 ms and the second after its own 600 ms.
  std::this_thread::sleep_for(200ms);
  auto second = std::async(std::launch::async, [&] { return raw_request(record.flush_port, {head("POST /flush HTTP/1.1")}); });
  auto a = first.get();
  auto b = second.get();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.bytes, kOkBytes);
  EXPECT_EQ(b.bytes, kOkBytes);
  EXPECT_LT(a.took, 500ms);   // released when the second request took over
  EXPECT_GE(b.took, 550ms);   // waited for its own limit
  EXPECT_NE(log.find("[Talvenor] instance flush: no acknowledgement from the front end within 600 ms"), std::string::npos);
  // One event from the fast flush and one from each overlapping flush; the list was not cleared in
  // between.
  EXPECT_EQ(events_named("pre-update-flush-required").size(), 3u);
}

TEST_F(CoordinationServerTest, FlushAnswersOnceWhatThePageSavedIsOnDisk) {
  auto state = app.registry.try_get<PreUpdateFlushState>();
  // The acknowledgement comes at once, so a delay in the answer has to come from the file write.
  auto id = app.listen("pre-update-flush-required", [state](const json&) { ack_pre_update_flush(*state); });
  // A save the page asked for is still being written (the disk is slow).
  std::promise<void> open;
  std::atomic<bool> written{false};
  // Holds the queued write until the gate opens; the 10 s bound keeps a failing test from hanging
  // for good.
  queue_file_job(dir / "users" / "u1" / "quor_state.json", [gate = open.get_future().share(), &written] {
    gate.wait_for(10s);
    written = true;
  });
  // The gate opens from another thread because the request below blocks this one. 300 ms lies
  // within the flush limit of 600 ms.
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    open.set_value();
  });
  auto answer = raw_request(record.flush_port, {head("GET /flush HTTP/1.1")});
  // Read before anything else, since during the join the job could still finish and hide an answer
  // that came too early.
  const bool written_at_answer = written.load();
  opener.join();
  app.unlisten(id);
  EXPECT_EQ(answer.bytes, kOkBytes);
  EXPECT_TRUE(written_at_answer);
}

// The removal takes no path: it finds the directory through XDG_DATA_HOME and deletes the record
// only if the pid in it is its own.
TEST(CoordinationFile, TheExitRemovesThisProcesssRecordOnly) {
  char tmpl[] = "/tmp/talvenor-coordfile-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv. nullopt keeps an unset variable
  // apart from an empty one, so that the end can restore either.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path dir = root / "Talvenor";
  const auto own = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    std::uint32_t pid;
    bool removed;
  } cases[] = {{"this process's record", own, true}, {"a newer copy's record", own + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_instance_coordination(dir, c.pid, 4242, "token").ok());
    // In the second case the file carries another pid, as when a newer instance has replaced the
    // record; deleting it would hide that instance's port and token.
    remove_instance_coordination_file();
    EXPECT_EQ(fs::exists(dir / "instance-coordination.json"), !c.removed);
  }
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(ShowMainWindow, WithoutMainAnotherWindowComesForwardButNeverTheOverlay) {
  FakeApp app;
  show_main_window(app);  // no window at all: nothing to do
  app.add_window("overlay");
  show_main_window(app);
  EXPECT_TRUE(app.windows.at("overlay")->ops.empty());
  // The overlay was added first and is still passed over in favour of this window.
  app.add_window("google-oauth").minimized = true;
  show_main_window(app);
  EXPECT_EQ(app.windows.at("google-oauth")->ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(app.windows.at("overlay")->ops.empty());
}

TEST(InstanceCoordinationRecord, Parser) {
  struct Case {
    std::string text;
    bool valid;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string token;
  };
  // Key order, unknown keys and a missing token are accepted, and a pid nested inside extra is no
  // duplicate. Repeated keys, wrong types and text after the object are refused. Numbers have to
  // fit their fields: 4294967296 is one past the largest 32-bit value and 65536 one past the
  // largest port.
  const Case cases[] = {
      {R"({"pid":12,"flush_port":345,"token":"ab"})", true, 12, 345, "ab"},
      {R"({"token":"ab","flush_port":345,"pid":12})", true, 12, 345, "ab"},
      {R"( {"pid":12,"flush_port":345,"extra":[1,{"pid":2}]}  )" "\n", true, 12, 345, ""},
      {R"({"pid":12,"flush_port":345,"pid":13})", false},
      {R"({"pid":12,"flush_port":345,"token":"a","token":"a"})", false},
      {R"({"pid":12,"flush_port":345} x)", false},
      {R"({"pid":12,"flush_port":345}{})", false},
      {R"({"pid":12})", false},
      {R"({"pid":-1,"flush_port":345})", false},
      {R"({"pid":4294967296,"flush_port":345})", false},
      {R"({"pid":12,"flush_port":65536})", false},
      {R"({"pid":"12","flush_port":345})", false},
      {R"({"pid":12,"flush_port":345,"token":7})", false},
      {R"([12,345])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto rec = parse_instance_coordination(c.text);
    ASSERT_EQ(rec.has_value(), c.valid) << c.text;
    if (!rec) continue;
    EXPECT_EQ(rec->pid, c.pid);
    EXPECT_EQ(rec->flush_port, c.port);
    EXPECT_EQ(rec->token, c.token);
  }
}

}  // namespace
}  // namespace talvenor
