// The AI session against the real stand-in backend on loopback (and a local TLS server whose
// certificate does not verify).
#include <gtest/gtest.h>
#include <atomic>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "fakes/prerequisite.h"
#include "commands/dispatcher.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "ai_session/version_gate.h"
#include "unit/ai_session/ai_ws_fixture.h"
#include "unit/ai_session/standin_process.h"

namespace talvenor {
namespace {

using testing::eventually;
using testing::StandinProcess;
using AiWsTest = testing::AiWsTest;
using namespace std::chrono_literals;

class AiWsLoopback : public testing::WithStandin<testing::AiWsTest> {
 protected:
  void SetUp() override {
    if (!standin->running()) SKIP_WITHOUT_PREREQUISITE(standin->error());
    AiWsTest::SetUp();
    standin->control("POST", "/reset");
    app_state = std::make_shared<AppState>();
    app.registry.manage(app_state, "AppState");
    token = standin->control("POST", "/ai_ws/token", json::object())["access_token"].get<std::string>();
    sign_in(token);
    std::string url = standin->url(), key = standin->anon_key();
    set_ai_ws_backend_source([url, key]() -> Result<BackendConfig> { return BackendConfig{url, key}; });
  }
  void sign_in(const std::string& t) {
    std::lock_guard l(app_state->token_mu);
    app_state->access_token = t;
  }
  json sessions() { return standin->control("GET", "/ai_ws/sessions")["sessions"]; }
  // Text frames of a session by type, binary frames as "binary@<index of the text before it>".
  std::vector<std::string> frame_kinds(const json& session) {
    std::vector<std::string> out;
    for (auto& f : session["frames"]) {
      if (f["kind"] == "text") out.push_back(f["message"]["type"].get<std::string>());
      else if (f["kind"] == "binary") out.push_back("binary@" + std::to_string(f["after"].get<int>()));
    }
    return out;
  }
  bool has_frame(const json& session, const std::string& kind, const std::string& payload) {
    for (auto& f : session["frames"])
      if (f["kind"] == kind && f.value("payload", "") == payload) return true;
    return false;
  }
  void set_durations(std::function<void(AiWsDurations&)> change) {
    auto d = ai_ws_durations();
    change(d);
    set_ai_ws_durations(d);
  }
  Reply invoke(const char* name) {
    std::promise<Reply> p;
    auto f = p.get_future();
    auto* entry = find_command(name);
    EXPECT_TRUE(entry);
    run_command(*entry, CommandCall{name, json::object(), false, &app, "main", [&p](Reply r) { p.set_value(r); }});
    return f.get();
  }

  ::testing::AssertionResult connect() {
    auto r = testing::ensure_now(&app);
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error() << "; the stand-in saw " << sessions().dump();
  }

  std::shared_ptr<AppState> app_state;
  std::string token;
};

TEST_F(AiWsLoopback, ConnectsAuthenticatesAndComesReady) {
  testing::Captured cap_out(false);
  ASSERT_TRUE(connect());
  EXPECT_TRUE(ai_ws_ready());
  ASSERT_TRUE(connect());  // ready: nothing more is sent
  std::string out = cap_out.take();
  EXPECT_NE(out.find("[ai_ws] socket connected, authenticating"), std::string::npos);
  EXPECT_NE(out.find("connected & ready"), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos) << "the access token never reaches the log";

  json s = sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["apikey"], standin->anon_key());
  EXPECT_EQ(s[0]["hellos"], 1);
  auto& hello = s[0]["frames"][0]["message"];
  EXPECT_EQ(hello, (json{{"type", "hello"}, {"jwt", token}, {"app_version", application_package_version(app)}}));
  EXPECT_EQ(s[0]["frames"][0]["text"].get<std::string>(), hello.dump()) << "compact JSON";

  // Re-authentication sends one more hello on the open socket; a disconnect closes without reconnecting.
  EXPECT_TRUE(invoke("ai_ws_reauth").kind == Reply::Kind::Value);
  ASSERT_TRUE(eventually([&] { return sessions()[0]["hellos"] == 2; }));
  voice_flags::turn_started_ms.store(1);  // not idle: a drop would reconnect
  voice_flags::live_stream_broken.store(true);
  EXPECT_TRUE(invoke("ai_ws_disconnect").value.is_null());
  EXPECT_TRUE(invoke("ai_ws_disconnect").value.is_null());
  ASSERT_TRUE(eventually([&] { return sessions()[0]["closed"] == true; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sessions().size(), 1u);
  EXPECT_FALSE(ai_ws_ready());
  EXPECT_EQ(invoke("ai_ws_reauth").kind, Reply::Kind::Value);  // not ready: nothing sent
}

TEST_F(AiWsLoopback, QueuedCommandsAreWrittenInOrderOnceOpen) {
  auto cfg = BackendConfig{standin->url(), standin->anon_key()};
  ASSERT_TRUE(spawn_ai_ws_task(&app, cfg.base_url, cfg.anon_key));
  auto sender = ai_ws_command_sender();
  ASSERT_TRUE(sender.ok());
  using namespace ai_ws_cmd;
  sender->send(Reauthenticate{token, "9.9.9"});
  sender->send(StartStream{"s-1", "dictation", "en-US", 16000});
  sender->send(PcmFrame{{1, 2, 3, 4}});
  sender->send(PcmFrame{});  // nothing on the wire
  sender->send(CancelStream{});
  sender->send(ToolResult{"take_screenshot", std::nullopt});
  sender->send(VoiceRequest{json{{"type", "voice"}, {"id", "r1"}}, {9, 9}});
  sender->send(ProviderCost{json{{"type", "provider_cost"}}});
  ASSERT_TRUE(eventually([&] { return ai_ws_ready() && sessions()[0]["frames"].size() >= 8; }));
  json s = sessions()[0];
  EXPECT_EQ(frame_kinds(s), (std::vector<std::string>{"hello", "voice_stream_start", "binary@1", "voice_stream_cancel",
                                                       "tool_result", "voice", "binary@5", "provider_cost"}));
  auto& f = s["frames"];
  EXPECT_EQ(f[1]["text"], R"({"route":"dictation","sample_rate":16000,"speech_locale":"en-US","stream_id":"s-1","type":"voice_stream_start"})");
  EXPECT_EQ(f[4]["message"], (json{{"type", "tool_result"}, {"name", "take_screenshot"}}));
  EXPECT_EQ(f[2]["bytes"], 4);
}

TEST_F(AiWsLoopback, BadKeysFailTheConnect) {
  struct Case {
    std::string key, want;
  } cases[] = {{"line\nbreak", "[ai_ws] connect failed: apikey header: "}, {"wrong-key", "[ai_ws] connect failed: "}};
  for (auto& c : cases) {
    testing::Captured cap_err(true);
    ASSERT_TRUE(spawn_ai_ws_task(&app, standin->url(), c.key));
    ASSERT_TRUE(eventually([] { return !ai_ws_command_sender().ok(); })) << "the failed task removes its sender";
    std::string err = cap_err.take();
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find(c.key), std::string::npos) << "the key never reaches the log";
    EXPECT_FALSE(ai_ws_ready());
  }
  EXPECT_EQ(sessions().size(), 0u);
}

TEST_F(AiWsLoopback, ConnectDeadlineAgainstAServerThatNeverUpgrades) {
  set_durations([](AiWsDurations& d) { d.connect_deadline = 400ms; });
  standin->control("POST", "/ai_ws/faults", json{{"neverUpgrade", true}});
  voice_flags::turn_started_ms.store(0);  // idle: no reconnect afterwards
  testing::Captured cap_err(true);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(spawn_ai_ws_task(&app, standin->url(), standin->anon_key()));
  ASSERT_TRUE(eventually([] { return !ai_ws_command_sender().ok(); }));
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = cap_err.take();
  EXPECT_GE(took, 400ms);
  EXPECT_NE(err.find("[ai_ws] connect timed out after 400ms \xE2\x80\x94 will retry"), std::string::npos) << err;
}

TEST_F(AiWsLoopback, KeepAlivePingsAndIdleClose) {
  set_durations([](AiWsDurations& d) {
    d.keepalive_period = 100ms;
    d.idle_limit = 450ms;
  });
  ASSERT_TRUE(connect());
  // A live stream keeps the session open however long it is quiet.
  voice_flags::live_stream_started.store(true);
  std::this_thread::sleep_for(800ms);
  json s = sessions()[0];
  EXPECT_EQ(s["closed"], false);
  int pings = 0;
  for (auto& f : s["frames"]) pings += f["kind"] == "ping";
  EXPECT_GE(pings, 4);
  // Without it the session closes at the first tick past the limit; pings are not activity.
  voice_flags::live_stream_started.store(false);
  touch_ai_ws_activity();
  auto quiet_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return sessions()[0]["closed"] == true; }));
  auto closed_after = std::chrono::steady_clock::now() - quiet_from;
  EXPECT_GE(closed_after, 450ms);
  EXPECT_LT(closed_after, 1500ms);
  EXPECT_FALSE(ai_ws_ready());
  EXPECT_FALSE(ai_ws_command_sender().ok());
}

TEST_F(AiWsLoopback, ServerPingIsAnsweredWithItsPayloadAndNonJsonIsIgnored) {
  ASSERT_TRUE(connect());
  standin->control("POST", "/ai_ws/push", json{{"steps", json::array({json{{"send", "not json {"}}, json{{"ping", "p-7"}}})}});
  ASSERT_TRUE(eventually([&] { return has_frame(sessions()[0], "pong", "p-7"); }));
  EXPECT_TRUE(ai_ws_ready());
}

TEST_F(AiWsLoopback, ConcurrentEnsuresStartOneTask) {
  std::vector<std::future<Result<void>>> all;
  for (int i = 0; i < 3; ++i) all.push_back(std::async(std::launch::async, [&] { return testing::ensure_now(&app); }));
  for (auto& f : all) EXPECT_TRUE(f.get().ok());
  json s = sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_GE(s[0]["hellos"].get<int>(), 1);
}

TEST_F(AiWsLoopback, LostSocketMidHoldMarksTheStreamBrokenAndReconnectsAtOnce) {
  ASSERT_TRUE(connect());
  voice_flags::live_stream_active.store(true);
  // How the session reads while the drop is being settled (the first question the drop handling asks):
  // a release that finds its stream broken must not find the dead session still ready or taking commands.
  auto usable_while_settling = std::make_shared<std::atomic<int>>(-1);
  AiWsHooks h = ai_ws_hooks();
  h.voice_request_pending = [usable_while_settling] {
    int unset = -1;
    usable_while_settling->compare_exchange_strong(unset, ai_ws_ready() || ai_ws_command_sender().ok());
    return false;
  };
  set_ai_ws_hooks(h);
  testing::Captured cap_out(false);
  standin->control("POST", "/ai_ws/push", json{{"steps", json::array({json{{"reset", true}}})}});
  ASSERT_TRUE(eventually([] { return voice_flags::live_stream_broken.load(); }));
  EXPECT_EQ(usable_while_settling->load(), 0);
  ASSERT_TRUE(eventually([&] { return sessions().size() == 2 && ai_ws_ready(); }));
  std::string out = cap_out.take();
  EXPECT_NE(out.find("mid-hold"), std::string::npos) << out;
  EXPECT_NE(out.find("[ai_ws] reconnecting immediately"), std::string::npos) << out;
}

TEST_F(AiWsLoopback, ServerCloseDuringAVoiceRequestFailsItAndBacksOff) {
  ASSERT_TRUE(connect());
  voice_flags::turn_started_ms.store(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  {
    std::lock_guard l(hooks->mu);
    hooks->pending = true;
  }
  testing::Captured cap_out(false);
  standin->control("POST", "/ai_ws/push", json{{"steps", json::array({json{{"close", 1000}}})}});
  ASSERT_TRUE(eventually([&] { return sessions().size() == 2 && ai_ws_ready(); }));
  std::string out = cap_out.take();
  EXPECT_NE(out.find("[ai_ws] reconnecting in 2s (keep-warm)"), std::string::npos) << out;
  std::lock_guard l(hooks->mu);
  ASSERT_EQ(hooks->requests.size(), 1u);
  EXPECT_EQ(hooks->requests[0].error(), "Connection hiccup \xE2\x80\x94 please try again.");
}

// The backend's mandatory-update switch: a voice request and a key mint of the open session are refused,
// and so is the next connect. Each refusal asks the windows for the update; the request fails with a text
// for the user.
TEST_F(AiWsLoopback, TheBackendRefusingThisVersionAsksForTheUpdate) {
  ASSERT_TRUE(connect());
  standin->control("POST", "/faults", json{{"mandatoryUpdate", true}});
  testing::Captured cap_err(true);
  auto asked = [&] {
    auto names = app.event_names();
    return std::count(names.begin(), names.end(), "mandatory-update-required");
  };
  ASSERT_EQ(asked(), 0);
  auto sender = ai_ws_command_sender();
  ASSERT_TRUE(sender.ok());
  {
    std::lock_guard l(hooks->mu);
    hooks->pending = true;
  }
  sender->send(ai_ws_cmd::VoiceRequest{json{{"type", "voice"}, {"id", "r1"}}, {1, 2}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(hooks->mu);
    return !hooks->requests.empty();
  }));
  {
    std::lock_guard l(hooks->mu);
    EXPECT_EQ(hooks->requests[0].error(), std::string(kVersionOutdatedText));
  }
  sender->send(ai_ws_cmd::RealtimeMint{json{{"type", "realtime_mint"}, {"route", "dictation"}}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(hooks->mu);
    return !hooks->mints.empty();
  }));
  EXPECT_EQ(asked(), 2);
  // A new session is refused at its upgrade (the wait for it is cut short: it never comes ready).
  set_durations([](AiWsDurations& d) { d.ready_wait = 2s; });
  EXPECT_TRUE(invoke("ai_ws_disconnect").value.is_null());
  ASSERT_TRUE(eventually([] { return !ai_ws_command_sender().ok(); }));
  EXPECT_FALSE(connect());
  ASSERT_TRUE(eventually([&] { return asked() >= 3; }));
  std::string err = cap_err.take();
  EXPECT_NE(err.find("[ai_ws] the backend refuses this version of Talvenor (session)"), std::string::npos) << err;
}

// A command taken from the channel in the same pass as a keep-alive tick is written before anything else
// happens: the session is in use, and an idle close never drops it. A keep-alive period of zero makes every
// pass a tick, an idle limit of zero makes every tick without work close the session: each round the
// commands queued before the socket opened must all reach the server, in order, before it closes.
TEST_F(AiWsLoopback, AnIdleCloseNeverDropsACommandItHasTaken) {
  set_durations([](AiWsDurations& d) {
    d.keepalive_period = 0ms;
    d.idle_limit = 0ms;
  });
  using namespace ai_ws_cmd;
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(spawn_ai_ws_task(&app, standin->url(), standin->anon_key()));
    {
      auto sender = ai_ws_command_sender();
      ASSERT_TRUE(sender.ok());
      sender->send(Reauthenticate{token, "9.9.9"});
      sender->send(StartStream{"s-" + std::to_string(round), "dictation", "en-US", 16000});
      sender->send(RealtimeMint{json{{"type", "realtime_mint"}, {"route", "dictation"}, {"speech_locale", ""},
                                     {"fields", json::object()}}});
    }
    ASSERT_TRUE(eventually([&] {
      json s = sessions();
      return s.size() == round + 1 && s[round]["closed"] == true;
    })) << sessions().dump();
    EXPECT_EQ(frame_kinds(sessions()[round]), (std::vector<std::string>{"hello", "voice_stream_start", "realtime_mint"}));
    ASSERT_TRUE(eventually([] { return !ai_ws_command_sender().ok(); }));
  }
}

// While a live stream is marked, only the first reconnect after a drop is immediate: one after a failed
// connect backs off like any other, so an unreachable backend is not dialled again and again without a
// pause (each dial a log line and, before, a 14 s readiness wait of its own).
TEST_F(AiWsLoopback, FailedConnectsDuringAHoldBackOff) {
  // A server that takes each connection and drops it at once: every attempt fails its handshake, and the
  // server notes when each one came.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  acceptor.non_blocking(true);
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load()) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s = acceptor.accept(ec);
      if (ec) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      std::lock_guard lock(m);
      attempts.push_back(std::chrono::steady_clock::now());
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), key = standin->anon_key();
  set_ai_ws_backend_source([url, key]() -> Result<BackendConfig> { return BackendConfig{url, key}; });
  set_durations([](AiWsDurations& d) {
    d.reconnect_unit = 100ms;
    d.ready_wait = 200ms;
  });
  voice_flags::live_stream_started.store(true);
  voice_flags::live_stream_broken.store(true);  // the hold lost its socket
  testing::Captured out(false), err(true);
  EXPECT_FALSE(testing::ensure_now(&app).ok());
  const auto count = [&] {
    std::lock_guard lock(m);
    return attempts.size();
  };
  const bool four = eventually([&] { return count() >= 4; }, 30000);
  (void)shutdown_ai_ws();
  stop.store(true);
  server.join();
  const std::string o = out.take();
  (void)err.take();
  ASSERT_TRUE(four) << "connect attempts while the hold is marked: " << count();
  // Back-off between failed connects (about 0.2, 0.4 and 0.8 s with these units); a machine that is
  // busy only makes the pauses longer. Without it the attempts follow each other within milliseconds.
  for (std::size_t i = 2; i < 4; ++i)
    EXPECT_GE(attempts[i] - attempts[i - 1], 150ms) << "pause before attempt " << i + 1;
  EXPECT_NE(o.find("[ai_ws] reconnecting in 2s (keep-warm)"), std::string::npos) << o;
  EXPECT_EQ(o.find("[ai_ws] reconnecting immediately"), std::string::npos) << o;
}

// ---- TLS ------------------------------------------------------------------------------------------------

// A self-signed certificate for "localhost", made for this test only.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST_F(AiWsTest, ACertificateThatDoesNotVerifyIsRefused) {
  namespace asio = boost::asio;
  SelfSigned pair;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(server_ctx.native_handle(), pair.cert);
  SSL_CTX_use_PrivateKey(server_ctx.native_handle(), pair.key);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int port = acceptor.local_endpoint().port();
  std::promise<std::string> server_result;
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, server_ctx);
    acceptor.accept(stream.next_layer());
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    server_result.set_value(ec ? ec.message() : "handshake completed");
  });

  testing::Captured cap_err(true);
  ASSERT_TRUE(spawn_ai_ws_task(&app, "https://localhost:" + std::to_string(port), "anon"));
  auto server_saw = server_result.get_future().get();
  server.join();
  ASSERT_TRUE(eventually([] { return !ai_ws_command_sender().ok(); }));
  std::string err = cap_err.take();
  EXPECT_NE(err.find("[ai_ws] connect failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
  EXPECT_NE(server_saw, "handshake completed");
}

}  // namespace
}  // namespace talvenor
