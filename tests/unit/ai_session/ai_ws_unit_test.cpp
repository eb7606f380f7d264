// The session's pure rules: address, key check, message dispatch, disconnect texts and back-off.
#include <gtest/gtest.h>

#include "ai_session/version_gate.h"
#include "unit/ai_session/ai_ws_fixture.h"

namespace talvenor {
namespace {

using testing::AiWsTest;

// The rows fix three rules: every trailing slash goes before the path is added, each http or https
// scheme is rewritten wherever it stands in the text, and an address that is already wss is kept.
// An empty base is not an error and gives the bare path.
TEST(AiWsUrl, RewritesSchemesAndAppendsThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.supabase.co/", "wss://x.supabase.co/functions/v1/quor-ai-ws"},
      {"https://x.supabase.co///", "wss://x.supabase.co/functions/v1/quor-ai-ws"},
      {"http://127.0.0.1:5432", "ws://127.0.0.1:5432/functions/v1/quor-ai-ws"},
      {"https://a/http://b", "wss://a/ws://b/functions/v1/quor-ai-ws"},
      {"wss://already", "wss://already/functions/v1/quor-ai-ws"},
      {"", "/functions/v1/quor-ai-ws"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ai_ws_url(in), want) << in;
}

// The check returns an error text, or nothing when the key may be sent. An empty key and an inner
// tab pass; line breaks, NUL, backspace and DEL do not.
TEST(AiWsUrl, ApikeyMustBeAHeaderValue) {
  EXPECT_FALSE(apikey_header_error("eyJhbGciOi.abc-_"));
  EXPECT_FALSE(apikey_header_error("tab\tinside"));
  EXPECT_FALSE(apikey_header_error(""));
  // The explicit length of 5 keeps the NUL and the x after it. Without it the string would end at
  // "nul" and be a valid key.
  for (std::string bad : {std::string("line\nbreak"), std::string("cr\r"), std::string("del\x7f"),
                          std::string("nul\0x", 5), std::string("\x08")}) {
    auto e = apikey_header_error(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->rfind("apikey header: ", 0), 0u);
  }
}

// A phrase is recognised inside a longer message and with mixed capitals. Timeouts, certificate
// failures and an empty text are not benign.
TEST(AiWsReconnect, BenignDisconnectPhrases) {
  for (const char* t : {"Connection reset by peer", "End of file EOF", "The socket was Forcibly Closed",
                        "io error: os error 10054", "WebSocket protocol error: Connection reset without closing handshake",
                        "Broken pipe"})
    EXPECT_TRUE(is_benign_disconnect(t)) << t;
  for (const char* t : {"", "Operation timed out", "certificate verify failed"}) EXPECT_FALSE(is_benign_disconnect(t)) << t;
}

// Status 426 or a header of "1" is enough without a body. Otherwise the body must be JSON that
// carries the marker as its code or within its message, in exact capitals: the lower-case code
// with status 500 is no refusal, nor is the bare marker text with status 400.
TEST(AiWsVersionGate, WhatCountsAsARefusalOfThisVersion) {
  struct Case {
    int status;
    const char* header;
    const char* body;
    bool refused;
  } cases[] = {
      {426, "", "", true},
      {400, "1", "", true},
      {401, "", R"({"code":"APP_VERSION_OUTDATED"})", true},
      {400, "", R"({"message":"P0001: APP_VERSION_OUTDATED"})", true},
      {401, "", R"({"message":"Invalid API key"})", false},
      {400, "0", "APP_VERSION_OUTDATED", false},  // not JSON
      {503, "", R"({"code":"SERVER_DOWN"})", false},
      {500, "", R"({"code":"app_version_outdated"})", false},
  };
  for (auto& c : cases) EXPECT_EQ(reply_requires_update(c.status, c.header, c.body), c.refused) << c.status << " " << c.body;
}

// Messages go straight into the handler, so no socket is needed. The recorded requests, mints and
// calls build up over the whole test, while the app's events are cleared between sections; a
// message added in the middle therefore shifts the later counts and indexes.
TEST_F(AiWsTest, DispatchTable) {
  auto& st = ai_ws_state();
  auto run = [&](json m) { handle_server_message(app, st, std::move(m)); };

  // Starts away from 2 so that the reset made by the ready message can be seen.
  st.reconnect_backoff_secs.store(16);
  testing::Captured cap_out(false);
  run({{"type", "ready"}, {"stream", true}});
  // A repeated ready logs nothing new, but it primes the key pool again.
  run({{"type", "ready"}});
  std::string out = cap_out.take();
  EXPECT_TRUE(st.ready.load());
  EXPECT_EQ(st.reconnect_backoff_secs.load(), 2u);
  EXPECT_EQ(out, "[ai_ws] \xE2\x9C\x85 connected & ready (stream=true)\n");  // one line for two readies
  EXPECT_EQ(hooks->snapshot(), (std::vector<std::string>{"prime:assistant", "prime:assistant"}));

  app.clear_events();
  // Both "thinking" and "streaming" become "assistant", and "transcribing" keeps its name. Wrong
  // capitals, unknown names and a number emit nothing.
  for (const char* p : {"thinking", "streaming", "transcribing", "Thinking", "other"}) run({{"type", "phase"}, {"phase", p}});
  run({{"type", "phase"}, {"phase", 3}});
  run({{"type", "context_notice"}, {"text", "   "}});
  // A blank notice is dropped, but one with text is passed on with its outer spaces.
  run({{"type", "context_notice"}, {"text", " summed up "}});
  // A null bucket is a value and is forwarded, while a missing bucket drops the message.
  run({{"type", "sync_correction"}, {"bucket", nullptr}});
  run({{"type", "sync_correction"}});
  // A type that is not a string, a missing type and a message that is not an object are ignored
  // without an exception.
  run({{"type", 7}});
  run({{"no_type", "ready"}});
  run(json::array({1, 2}));
  run({{"type", "transcript"}, {"fullSoFar", "abc"}});
  auto ev = app.events();
  // Three phases, one notice and one correction; the transcript adds no event.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].name, "processing-mode");
  EXPECT_EQ(ev[0].payload, "assistant");
  EXPECT_EQ(ev[1].payload, "assistant");
  EXPECT_EQ(ev[2].payload, "transcribing");
  EXPECT_EQ(ev[3].name, "context-summarized-notice");
  EXPECT_EQ(ev[3].payload, (json{{"text", " summed up "}}));
  EXPECT_EQ(ev[4].name, "sync-correction");
  EXPECT_EQ(ev[4].payload, (json{{"bucket", nullptr}}));

  // Errors: SERVER_DOWN is case-sensitive; defaults for missing members.
  app.clear_events();
  // The exact code raises the server-down event and replaces the message with a general text. In
  // lower case it is an ordinary error, and "m" reaches the request unchanged.
  run({{"type", "error"}, {"code", "SERVER_DOWN"}, {"message", "m"}});
  run({{"type", "error"}, {"code", "server_down"}, {"message", "m"}});
  run({{"type", "error"}});
  // An empty message is kept as it is; only a missing one gets the default text.
  run({{"type", "error"}, {"message", ""}});
  // Completions: a missing payload does nothing, null completes with null.
  run({{"type", "complete"}});
  run({{"type", "complete"}, {"payload", nullptr}});
  // Mints.
  run({{"type", "realtime_mint_err"}, {"message", 42}});
  // The mint hook receives the message with its key. A failed mint whose message is not a string,
  // such as 42, falls back to a default text.
  run({{"type", "realtime_mint_ok"}, {"ephemeral_key", "k"}});
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "server-down-changed");
  EXPECT_EQ(app.events()[0].payload, (json{{"down", true}}));
  // Four errors and the null completion. The completion without a payload must not end the
  // request.
  ASSERT_EQ(hooks->requests.size(), 5u);
  EXPECT_EQ(hooks->requests[0].error(), "We're unable to process your request at this time.");
  EXPECT_EQ(hooks->requests[1].error(), "m");
  EXPECT_EQ(hooks->requests[2].error(), "WebSocket error");
  EXPECT_EQ(hooks->requests[3].error(), "");
  ASSERT_TRUE(hooks->requests[4].ok());
  EXPECT_TRUE(hooks->requests[4].value().is_null());
  ASSERT_EQ(hooks->mints.size(), 2u);
  EXPECT_EQ(hooks->mints[0].error(), "Realtime mint failed");
  EXPECT_EQ(hooks->mints[1].value()["ephemeral_key"], "k");
  auto calls = hooks->snapshot();
  // One cancel for each of the four errors; completions and mints leave the answer stream alone.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel_answer_stream"), 4);

  // This version refused: the windows are asked for the update, the request fails with the user's text.
  app.clear_events();
  run({{"type", "error"}, {"code", "APP_VERSION_OUTDATED"}, {"message", "APP_VERSION_OUTDATED"}});
  // Both refusals raise the update event, but only the voice request gets the user's text; the
  // mint keeps the message it was sent.
  run({{"type", "realtime_mint_err"}, {"code", "APP_VERSION_OUTDATED"}, {"message", "APP_VERSION_OUTDATED"}});
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"mandatory-update-required", "mandatory-update-required"}));
  EXPECT_EQ(hooks->requests.back().error(), std::string(kVersionOutdatedText));
  EXPECT_EQ(hooks->mints.back().error(), "APP_VERSION_OUTDATED");

  // Tokens and tool calls.
  run({{"type", "token"}, {"delta", "hi"}});
  // A call without arguments reaches the tool hook with an empty object.
  run({{"type", "function"}, {"name", "set_timer"}});
  calls = hooks->snapshot();
  // The JSON library sorts object keys, so delta is written before type although it was sent
  // second.
  EXPECT_EQ(calls[calls.size() - 2], "token:{\"delta\":\"hi\",\"type\":\"token\"}");
  EXPECT_EQ(calls.back(), "tool:set_timer:{}");
  EXPECT_TRUE(hooks->tool_call_seen);
}

TEST_F(AiWsTest, BackOffDoublesToThirtyAndReadyResetsIt) {
  auto now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // A turn 10 s ago is recent enough for the session not to be idle, so every attempt below is
  // allowed to be scheduled.
  voice_flags::turn_started_ms.store(now_ms() - 10000);
  auto& st = ai_ws_state();
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 6; ++i) {
    auto d = schedule_reconnect(&app);  // the app has no signed-in user: each attempt fails at once
    ASSERT_TRUE(d);
    delays.push_back(*d);
    // The refused call must also leave the back-off alone: if it doubled the delay too, the list
    // below would skip steps.
    EXPECT_FALSE(schedule_reconnect(&app)) << "a second reconnect while one is pending";
    // The next round can be scheduled only once this attempt has run and cleared the flag.
    ASSERT_TRUE(testing::eventually([&] { return !st.reconnect_scheduled.load(); }));
  }
  // After 16 the doubling would give 32, which is held at 30 from then on.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{2, 4, 8, 16, 30, 30}));
  handle_server_message(app, st, {{"type", "ready"}});
  // No socket drops here to clear the ready flag, so the test clears it to look like a lost
  // session.
  st.ready.store(false);
  EXPECT_EQ(schedule_reconnect(&app), 2u);
  ASSERT_TRUE(testing::eventually([&] { return !st.reconnect_scheduled.load(); }));

  // Idle: no turn yet, or the last one 90 s ago; 89 s ago still reconnects.
  voice_flags::turn_started_ms.store(0);
  EXPECT_FALSE(schedule_reconnect(&app));
  // The limit itself is idle. Time that passes before the call only makes the turn older, so this
  // cannot slip under 90 s; the 89 s case below leaves a second to spare.
  voice_flags::turn_started_ms.store(now_ms() - 90000);
  EXPECT_FALSE(schedule_reconnect(&app));
  voice_flags::turn_started_ms.store(now_ms() - 89000);
  EXPECT_TRUE(schedule_reconnect(&app));
  ASSERT_TRUE(testing::eventually([&] { return !st.reconnect_scheduled.load(); }));
  // A clock set back counts as no time elapsed.
  voice_flags::turn_started_ms.store(now_ms() + 60000);
  // With the stamp 60 s ahead, a plain unsigned subtraction would wrap to a huge age and look
  // idle.
  EXPECT_TRUE(schedule_reconnect(&app));
  ASSERT_TRUE(testing::eventually([&] { return !st.reconnect_scheduled.load(); }));

  // Busy: at once, counter untouched, also with no turn stamp.
  voice_flags::turn_started_ms.store(0);
  voice_flags::live_stream_broken.store(true);
  std::uint64_t before = st.reconnect_backoff_secs.load();
  // A delay of 0 means a reconnect was scheduled without a pause, which is different from the
  // empty result of a refusal.
  EXPECT_EQ(schedule_reconnect(&app), 0u);
  EXPECT_EQ(st.reconnect_backoff_secs.load(), before);
  ASSERT_TRUE(testing::eventually([&] { return !st.reconnect_scheduled.load(); }));

  // Shutting down: nothing.
  ai_ws_shutting_down.store(true);
  // The broken-stream flag is still set from the busy case, so this shows that shutting down
  // outranks even an immediate reconnect.
  EXPECT_FALSE(schedule_reconnect(&app));
}

TEST_F(AiWsTest, HandleOperationsWithoutASession) {
  // No task: sends fail, shutdown is fine and blocks reconnects until the next ensure.
  EXPECT_EQ(ai_ws_command_sender().error(), "WebSocket task not running");
  EXPECT_EQ(send_ai_ws_command("t", "1").error(), "WebSocket task not running");
  EXPECT_TRUE(shutdown_ai_ws().ok());
  EXPECT_TRUE(ai_ws_shutting_down.load());
  EXPECT_FALSE(ai_ws_ready());
  // Signed out: "Not signed in", nothing started, the shutdown flag cleared.
  std::promise<Result<void>> p;
  auto f = p.get_future();
  // The coroutine uses p and app by reference, so the test has to wait on f before they go out of
  // scope.
  boost::asio::co_spawn(
      runtime(), [&]() -> boost::asio::awaitable<void> { p.set_value(co_await ensure_ai_ws_connected(&app)); },
      boost::asio::detached);
  EXPECT_EQ(f.get().error(), "Not signed in");
  // An ensure lifts the earlier shutdown even when it then fails for lack of a sign-in.
  EXPECT_FALSE(ai_ws_shutting_down.load());
  EXPECT_FALSE(ai_ws_command_sender().ok());
}

TEST_F(AiWsTest, ASenderOfAnEndedTaskReportsAClosedChannel) {
  // A channel with no task behind it. Its sender is put in the session record and its receiver
  // closed, which leaves what a task that ended without removing its sender would leave.
  auto ch = std::make_shared<AiWsChannel>();
  {
    auto& st = ai_ws_state();
    std::lock_guard l(st.sender_mu);
    st.command_sender.emplace(ch);
  }
  ch->close_receiver();
  {
    auto& st = ai_ws_state();
    std::lock_guard l(st.token_mu);
    st.authenticated_token = "old";
  }
  // A sender exists, so the error differs from the one for a task that is not running.
  EXPECT_EQ(send_ai_ws_command("new", "1").error(), "WebSocket command channel closed");
  std::lock_guard l(ai_ws_state().token_mu);
  // The new token must not be recorded as authenticated when its hello could not be queued.
  EXPECT_EQ(ai_ws_state().authenticated_token, "old");
}

}  // namespace
}  // namespace talvenor
