// Google sign-in through the loopback listener: a real listener on a free loopback port, and a fake
// browser that comes back to it with libcurl.
#include "settings/google_oauth_loopback.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <tuple>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "commands/dispatcher.h"
#include "fakes/fake_app.h"
#include "lib/runtime.h"
#include "platform/external_window.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using tcp = boost::asio::ip::tcp;

// Port 0 makes the kernel pick an unused port, which local_endpoint() then reports. The acceptor
// closes when the function returns, so the number is a pick and not a reservation: the listener
// under test binds it afresh.
std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Tries to bind the port and closes again on return, so asking does not occupy it. reuse_address
// lets the bind pass connections that linger after a close, while a socket still listening there
// makes it fail.
bool port_is_free(std::uint16_t port) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v4(), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
  return !ec;
}

struct Fetched {
  // Stays 0 when the transfer fails, which cannot be mistaken for an HTTP answer.
  long status = 0;
  std::string body;
};

Fetched fetch(const std::string& url) {
  Fetched out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  // The leading + turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. libcurl may deliver the body in several pieces, hence the append, and
  // aborts the transfer if the returned count differs from s * n.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(c);
  return out;
}

// The listener lives on the async runtime: stop its workers before the process ends.
struct RuntimeStopper : ::testing::Environment {
  void TearDown() override { shutdown_runtime(); }
};
const auto* const kStopper = ::testing::AddGlobalTestEnvironment(new RuntimeStopper);

constexpr const char* kAuth = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&redirect_uri=http%3A%2F%2F127.0.0.1";

// Runs the listener against a browser that lives on threads of its own. Those threads use `this`,
// `config` and `fetched`, so they must be joined before the fixture goes away. `mu` guards
// `fetched` while they run; a test joins first and then reads it without the lock.
struct LoopbackTest : ::testing::Test {
  FakeApp app;
  GoogleOAuthConfig config;
  std::vector<Fetched> fetched;
  std::mutex mu;
  std::vector<std::thread> browsers;
  void SetUp() override {
    config.port = free_port();
    config.authorize_url = "https://accounts.google.com/o/oauth2/v2/auth";
  }
  void TearDown() override {
    // join() throws on a thread that was already joined, so a test that joins for itself must also
    // clear `browsers`.
    for (auto& t : browsers) t.join();
  }
  // A browser that visits `targets` on the listener, one after another, shortly after it is opened.
  void browser_visits(std::vector<std::string> targets) {
    // The fetches run on a new thread so that the handler returns at once and the attempt can go
    // on to wait. The empty string means the browser opened; a non-empty one is the reason it did
    // not.
    app.browser = [this, targets](const std::string&) {
      browsers.emplace_back([this, targets] {
        std::this_thread::sleep_for(100ms);
        for (const auto& t : targets) {
          auto f = fetch(fmt::format("http://127.0.0.1:{}{}", config.port, t));
          std::lock_guard lock(mu);
          fetched.push_back(f);
        }
      });
      return std::string();
    };
  }
};

TEST_F(LoopbackTest, BrowserComesBackWithCodeAfterAFavicon) {
  browser_visits({"/favicon.ico", "/?code=4%2F0abc&scope=email%20openid&state=s1"});
  auto r = run_google_oauth_loopback(app, kAuth, false, config);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), fmt::format("http://127.0.0.1:{}/?code=4%2F0abc&scope=email%20openid&state=s1", config.port));
  // The attempt can end before the browser thread has stored the last answer, so the thread is
  // joined before `fetched` is read.
  browsers[0].join();
  browsers.clear();
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].status, 204);
  EXPECT_EQ(fetched[0].body, "");
  EXPECT_EQ(fetched[1].status, 200);
  EXPECT_EQ(fetched[1].body, oauth_loopback_page());
  // The body check above follows whatever oauth_loopback_page() returns; the fixed size makes a
  // change in the page's length show up here.
  EXPECT_EQ(oauth_loopback_page().size(), 266u);
  EXPECT_EQ(app.opened_urls, std::vector<std::string>{kAuth});
  // The main window is brought forward on the main thread; the port is free again.
  auto& main = app.add_window("main");
  main.minimized = true;
  // The window was added after the attempt had ended, so the job has to look it up when it runs
  // rather than when it was queued.
  app.run_main_jobs();
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(port_is_free(config.port));
}

TEST_F(LoopbackTest, AnErrorRedirectEndsTheAttemptWithOurOwnText) {
  browser_visits({"/?error=access_denied&error_description=Call%200800%20now"});
  auto r = run_google_oauth_loopback(app, kAuth, false, config);
  ASSERT_FALSE(r.ok());
  // The description in the address decodes to "Call 0800 now". It must not reach the user, as
  // whoever makes the request chooses it, so the error is a fixed text.
  EXPECT_EQ(r.error(), kGoogleSignInRefusedText);
}

// Only the browser coming back ends the wait: an empty connection, a port scan, a request another web page
// makes to the port (an <img> with an error text), another path, and a redirect without code or error are
// answered 404 (the favicon 204) and the listener keeps waiting for the real return.
TEST_F(LoopbackTest, StrangersOnThePortDoNotEndTheWait) {
  app.browser = [this](const std::string&) {
    browsers.emplace_back([this] {
      std::this_thread::sleep_for(100ms);
      for (const char* raw : {"", "\r\n", "HELO\r\n"}) {  // an empty connection, a scan, not HTTP
        boost::asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), config.port), ec);
        if (!ec && *raw) boost::asio::write(s, boost::asio::buffer(std::string(raw)), ec);
        s.close(ec);
      }
      for (const char* t : {"/?error_description=Your%20account%20is%20locked", "/favicon.ico", "/other?code=x",
                            "/?state=s", "/?code=", "/?code=4%2Freal&state=s"}) {
        auto f = fetch(fmt::format("http://127.0.0.1:{}{}", config.port, t));
        std::lock_guard lock(mu);
        fetched.push_back(f);
      }
    });
    return std::string();
  };
  auto r = run_google_oauth_loopback(app, kAuth, false, config);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), fmt::format("http://127.0.0.1:{}/?code=4%2Freal&state=s", config.port));
  browsers[0].join();
  browsers.clear();
  // The three raw connections leave no entry in `fetched`. In order: a description without an
  // error 404, the favicon 204, a code on another path 404, a state alone 404, an empty code 404,
  // and the real code 200.
  std::vector<long> statuses;
  for (const auto& f : fetched) statuses.push_back(f.status);
  EXPECT_EQ(statuses, (std::vector<long>{404, 204, 404, 404, 404, 200}));
}

TEST_F(LoopbackTest, NoReturnTimesOutAndFreesThePort) {
  config.timings.wait = 400ms;
  auto r = run_google_oauth_loopback(app, kAuth, false, config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Google sign-in timed out. Please try again.");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(port_is_free(config.port));
}

TEST_F(LoopbackTest, ANewerAttemptSupersedesTheFirst) {
  auto first = std::async(std::launch::async, [&] { return run_google_oauth_loopback(app, kAuth, false, config); });
  // Gives the first attempt time to bind the port and pass its browser step. The handler set below
  // is then called for the second attempt alone, so the one visit belongs to that attempt.
  std::this_thread::sleep_for(500ms);
  browser_visits({"/?code=second"});
  const auto start = std::chrono::steady_clock::now();
  // Both attempts use the same config and so the same port: the second can bind it once the first
  // has let go, which is why the first must end early with an error of its own.
  auto second = run_google_oauth_loopback(app, kAuth, false, config);
  auto r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "Google sign-in was superseded by a new attempt.");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), fmt::format("http://127.0.0.1:{}/?code=second", config.port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(LoopbackTest, RefusalsBeforeTheBrowserOpens) {
  config.timings.bind_tries = 3;
  config.timings.bind_retry = 10ms;
  boost::asio::io_context io;
  {
    tcp::acceptor busy(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), config.port));
    auto r = run_google_oauth_loopback(app, kAuth, false, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("Could not start Google sign-in listener on port {}: Address already in use", config.port));
  }
  struct Case {
    std::string url, error_prefix;
  } cases[] = {
      {"not a url", "Invalid Google auth URL: "},
      {"http://accounts.google.com/o/oauth2/v2/auth", "Invalid Google auth URL: not the Google sign-in address"},
      {"https://accounts.google.com.evil.example/o/oauth2/v2/auth", "Invalid Google auth URL: not the Google sign-in address"},
      {"https://accounts.google.com:8443/o/oauth2/v2/auth", "Invalid Google auth URL: not the Google sign-in address"},
      {"file:///etc/passwd", "Invalid Google auth URL: not the Google sign-in address"},
  };
  // For "not a url" the prefix stops before the reason, so its wording is left open. The other
  // rows cover a wrong scheme, a host that merely begins like Google's, and another port.
  for (const auto& c : cases) {
    auto r = run_google_oauth_loopback(app, c.url, false, config);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.url << ": " << r.error();
  }
  EXPECT_TRUE(app.opened_urls.empty());
  // The default port of the scheme counts as the same port.
  app.browser = [](const std::string&) { return std::string("no handler for https"); };
  // This address gets past the check, so the attempt fails later, with the text of the browser
  // handler behind its own prefix.
  auto r = run_google_oauth_loopback(app, "https://accounts.google.com:443/o/oauth2/v2/auth?x=1", false, config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not open the browser for Google sign-in: no handler for https");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(port_is_free(config.port));
}

// A shell that records the windows of outside pages it is asked to build (and adds a fake window under
// the label); `error`, when set, is the failure it answers instead.
struct FakeAppWithWindows : FakeApp, ExternalWindowHost {
  std::string error;
  std::vector<ExternalWindowOptions> specs;
  Result<void> open_external_window(const ExternalWindowOptions& opts) override {
    if (!error.empty()) return fail(error);
    specs.push_back(opts);
    add_window(opts.label).visible = true;
    return {};
  }
};

// The in-app window: the main loop is pumped by the test while the attempt waits on its own thread.
struct InAppTest : LoopbackTest {
  // Hides the app inherited from LoopbackTest. browser_visits() sets its handler on the inherited
  // one, so it has no effect on attempts started here.
  FakeAppWithWindows app;
  // Declared after `app` so that it is destroyed first: the destructor of a future from std::async
  // waits for its thread, which still uses `app`.
  std::future<Result<std::string>> attempt;
  void start(const std::string& url = kAuth) {
    app.add_window("main");
    // `url` is copied into the lambda because the caller's string may be gone before the thread
    // reads it. The `true` asks for the in-app window instead of the browser.
    attempt = std::async(std::launch::async, [this, url] { return run_google_oauth_loopback(app, url, true, config); });
  }
  // Runs main-thread jobs until `done` holds (at most 5 s).
  template <class F>
  bool pump_until(F done) {
    // 500 rounds of 10 ms make the 5 s. Jobs run before the check, so a job that makes `done` true
    // counts in the same round.
    for (int i = 0; i < 500; ++i) {
      app.run_main_jobs();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Result<std::string> outcome() {
    // The attempt hands window work to the main thread, so blocking on the future without running
    // those jobs could leave both sides waiting.
    pump_until([&] { return attempt.wait_for(0ms) == std::future_status::ready; });
    return attempt.get();
  }
};

TEST_F(InAppTest, TheRedirectIsCaughtBeforeItLoadsAndTheWindowCloses) {
  start();
  ASSERT_TRUE(pump_until([&] { return !app.specs.empty(); }));
  ExternalWindowOptions opts = app.specs[0];
  EXPECT_EQ(opts.label, "google-oauth");
  EXPECT_EQ(opts.title, "Sign in with Google");
  EXPECT_EQ(opts.url, kAuth);
  EXPECT_EQ(std::tie(opts.width, opts.height, opts.min_width, opts.min_height), std::make_tuple(520, 720, 360, 480));
  EXPECT_EQ(opts.parent, "main");
  // `loads` is what on_navigation() must return: true lets the page load. The 0 appended to the
  // port tests that the whole number is compared: for port 40123 the address names 401230, which
  // merely begins with the same digits.
  struct Case {
    std::string url;
    bool loads;
  } cases[] = {
      {kAuth, true},
      {"https://ssl.gstatic.com/accounts/x.js", true},
      {"https://accounts.google.com.evil.example/", false},
      {"https://evilgoogle.com/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {fmt::format("http://127.0.0.1:{}0/", config.port), false},
      // Not Google's return: not loaded, and the attempt goes on.
      {fmt::format("http://127.0.0.1:{}/?error_description=Call%20us", config.port), false},
      {fmt::format("http://127.0.0.1:{}/elsewhere?code=x", config.port), false},
  };
  for (const auto& c : cases) EXPECT_EQ(opts.on_navigation(c.url), c.loads) << c.url;
  // The listener only binds 127.0.0.1; the filter catches "localhost" too, as it was about to load.
  const std::string back = fmt::format("http://localhost:{}/?code=4%2Fin-app&state=s", config.port);
  EXPECT_FALSE(opts.on_navigation(back));
  EXPECT_FALSE(opts.on_navigation(fmt::format("http://127.0.0.1:{}/?code=again", config.port)));  // one URL per run
  auto r = outcome();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), back);
  EXPECT_TRUE(app.opened_urls.empty());  // no browser
  // The window is closed by a main-thread job, so the test has to go on pumping after the outcome
  // is known.
  EXPECT_TRUE(pump_until([&] { return app.windows["google-oauth"]->destroyed; }));
  // Closing the window after the outcome says nothing more.
  opts.on_event(WindowEvent{WindowEvent::Kind::Destroyed, "google-oauth"});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(port_is_free(config.port));
}

TEST_F(InAppTest, ClosingTheWindowCancels) {
  start();
  ASSERT_TRUE(pump_until([&] { return !app.specs.empty(); }));
  app.specs[0].on_event(WindowEvent{WindowEvent::Kind::Destroyed, "google-oauth"});
  auto r = outcome();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Google sign-in was cancelled.");
}

TEST_F(InAppTest, AWindowThatCannotBeBuiltIsReported) {
  app.error = "no display";
  start();
  auto r = outcome();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not open Google sign-in: no display");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(port_is_free(config.port));
}

TEST(GoogleOAuthRedirect, OnlyTheListenersPortOnLoopbackCounts) {
  EXPECT_TRUE(is_oauth_loopback_redirect("http://127.0.0.1:19847", 19847));
  EXPECT_TRUE(is_oauth_loopback_redirect("http://127.0.0.1:19847/?code=x", 19847));
  EXPECT_TRUE(is_oauth_loopback_redirect("http://localhost:19847?error=access_denied", 19847));
  EXPECT_FALSE(is_oauth_loopback_redirect("http://127.0.0.1:198470/?code=x", 19847));
  EXPECT_FALSE(is_oauth_loopback_redirect("https://127.0.0.1:19847/?code=x", 19847));
  EXPECT_FALSE(is_oauth_loopback_redirect("http://127.0.0.2:19847/?code=x", 19847));
}

TEST(GoogleOAuthHosts, OnlyGooglesOwnDomainsLoadInTheWindow) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://accounts.google.com/o/oauth2/v2/auth", true},
      {"https://accounts.google.co.in/accounts/SetSID", true},
      {"https://ssl.gstatic.com/x.js", true},
      {"https://apis.google.com/js/api.js", true},
      {"https://oauth2.googleapis.com/token", true},
      // Hosts that serve what users put up, and the rest of Google's sites, are not the consent flow.
      {"https://lh3.googleusercontent.com/a.png", false},
      {"https://doc-0s-docs.googleusercontent.com/x", false},
      {"https://accounts.youtube.com/accounts/CheckConnection", false},
      {"https://sites.google.com/view/someone", false},
      {"https://google.com/", false},
      {"https://www.google.co.in/", false},
      {"http://accounts.google.com/", false},
      {"https://evilgoogle.com/", false},
      {"https://google.com.evil.example/", false},
      {"https://www.youtube.com/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(google_oauth_host_allowed(c.url), c.allowed) << c.url;
}

TEST(GoogleOAuthCommand, IsAnAsyncCommandThatNeedsTheAddress) {
  const CommandEntry* e = find_command("google_oauth_loopback");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, CommandKind::Async);
  FakeApp app;
  // The reply may arrive on another thread, so the promise carries it back. get() below blocks
  // until then, which also keeps `app` alive up to the reply.
  std::promise<Reply> got;
  CommandCall call{"google_oauth_loopback", json::object(), false, &app, "main",
                   [&](Reply r) { got.set_value(std::move(r)); }};
  run_command(*e, std::move(call));
  auto r = got.get_future().get();
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_EQ(r.error, "invalid args `authUrl` for command `google_oauth_loopback`: command google_oauth_loopback missing required key authUrl");
}

}  // namespace
}  // namespace talvenor
