#include "output/typing.h"
#include "voice_turn/voice_interaction.h"

#include "capture/capture_state.h"
#include "core/core_state.h"
#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

using Names = std::vector<std::string>;
using namespace std::chrono_literals;

class InteractionTest : public VoiceTurnTest {
 protected:
  void SetUp() override {
    VoiceTurnTest::SetUp();
    flags::update_flow_active = false;
    flags::server_down = false;
    set_token("tok");
  }
  void TearDown() override {
    flags::update_flow_active = false;
    flags::server_down = false;
    VoiceTurnTest::TearDown();
  }
  VoiceTurnInput input(std::size_t samples = 1600) {
    VoiceTurnInput in;
    in.app = &app;
    in.samples.assign(samples, 0.1f);
    in.sample_rate = 16000;
    in.route = "dictation";
    in.app_context = "gedit | notes.txt";
    return in;
  }
  Names turn(VoiceTurnInput in) {
    app.clear_events();
    run(voice_interaction(std::move(in), TokenSyncTiming{60ms, 5ms}));
    wait_typing_idle();
    return app.event_names();
  }
  std::string error_text() {
    for (const auto& e : app.events())
      if (e.name == "action-error") return e.payload["text"];
    return {};
  }
};

TEST_F(InteractionTest, GatesInOrder) {
  flags::update_flow_active = true;
  flags::server_down = true;
  EXPECT_EQ(turn(input()), (Names{"processing-end"}));
  flags::update_flow_active = false;
  EXPECT_EQ(turn(input()), (Names{"action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kServerDownText);
  flags::server_down = false;
  EXPECT_EQ(turn(input(0)), (Names{"processing-end"}));
  transport->ready = false;
  install_voice_turn_hooks({.probe_connectivity = []() -> boost::asio::awaitable<bool> { co_return false; }});
  EXPECT_EQ(turn(input()), (Names{"action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kOfflineText);
  EXPECT_TRUE(transport->calls.empty());
}

TEST_F(InteractionTest, StreamOpenFailureCancels) {
  transport->start_ok = false;
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kConnectFailedText);
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"start_stream dictation 16000", "cancel_live_voice"}));
}

TEST_F(InteractionTest, NoTokenAndAnEmptyAnswerSaysSignIn) {
  set_token("");
  app.listen("request-jwt-sync", [this](const json&) { app.emit("jwt-sync-complete", json{{"token", ""}}); });
  transport->flags.started = transport->flags.active = true;  // the stream of the press
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "jwt-sync-complete", "action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kSignInText);
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"cancel_live_voice"}));
}

TEST_F(InteractionTest, NoStreamAndNoTokenSaysSignIn) {
  set_token("");
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kSignInText);
}

TEST_F(InteractionTest, SessionThatStaysDownEndsTheTurn) {
  transport->ready = false;
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kConnectFailedText);
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"start_stream dictation 16000", "forward 1600",
                                                        "ensure_connected", "cancel_live_voice"}));
}

TEST_F(InteractionTest, MainRoadFinishesAndDispatches) {
  transport->reply = {{"type", "dictation"}, {"text", "Hello from Talvenor."}, {"transcript", "hello from talvenor"}};
  auto in = input(8000);
  in.sample_rate = 0;
  in.dictation_context = "Dear";
  {
    auto audio = app.state<AudioState>();
    std::lock_guard lock(audio->mu);
    audio->is_processing = audio->utterance_active = true;
  }
  EXPECT_EQ(turn(std::move(in)),
            (Names{"request-jwt-sync", "quor-sync-flush-now", "new-prompt-entry", "voice-turn-ready", "processing-end"}));
  EXPECT_EQ(kb.typed, "Hello from Talvenor.");
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"start_stream dictation 0", "forward 8000", "mark_release",
                                                        "finish", "cancel_answer_stream"}));
  EXPECT_EQ(transport->last_context.audio_duration_secs, 8000.0f);
  EXPECT_EQ(transport->last_context.dictation_context, "Dear");
  EXPECT_EQ(transport->last_context.text, "");
  EXPECT_FALSE(transport->last_context.user_local_time_rfc3339.empty());
  auto audio = app.state<AudioState>();
  std::lock_guard lock(audio->mu);
  EXPECT_FALSE(audio->is_processing);
  EXPECT_FALSE(audio->utterance_active);
}

TEST_F(InteractionTest, PendingRequestIsAwaitedAndErrorsShownWhole) {
  transport->pending = true;
  transport->error_text = std::string(400, 'e');
  transport->stream_id = "s1";
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "quor-sync-flush-now", "ai-answer-cancel", "action-error",
                                  "processing-end"}));
  EXPECT_EQ(error_text(), std::string(400, 'e'));
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"mark_release", "await_response", "cancel_answer_stream"}));
}

TEST_F(InteractionTest, EndVoiceTurnReportsCostBeforeIdle) {
  std::vector<std::string> reasons;
  install_voice_turn_hooks({.report_turn_cost = [&](AppHandle&, const std::string& m, const std::optional<json>&) {
    reasons.push_back(m);
  }});
  EXPECT_EQ(turn(input(0)), (Names{"processing-end"}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"failed/cancelled turn"}));
}

class TokenSyncTest : public VoiceTurnTest {
 protected:
  std::string sync(std::chrono::milliseconds limit = 200ms) {
    std::string out;
    run([&]() -> boost::asio::awaitable<void> { out = co_await sync_access_token(app, {limit, 5ms}); }());
    return out;
  }
};

TEST_F(TokenSyncTest, Cases) {
  // The front end answers with an empty token: the wait ends at once with it.
  set_token("");
  auto id = app.listen("request-jwt-sync", [this](const json&) { app.emit("jwt-sync-complete", json{{"token", ""}}); });
  EXPECT_EQ(sync(10s), "");
  app.unlisten(id);
  // A JSON text payload and a non-string token: only the first counts.
  id = app.listen("request-jwt-sync", [this](const json&) {
    app.emit("jwt-sync-complete", json{{"token", 5}});
    app.emit("jwt-sync-complete", json(R"({"token":"from-text"})"));
  });
  EXPECT_EQ(sync(10s), "from-text");
  app.unlisten(id);
  // The front end pushes a new token into the native copy but sends no event.
  id = app.listen("request-jwt-sync", [this](const json&) { set_token("pushed"); });
  EXPECT_EQ(sync(10s), "pushed");
  app.unlisten(id);
  // Nothing happens: the limit returns the native token of that moment.
  set_token("");
  EXPECT_EQ(sync(30ms), "");
  // A late answer reaches no one.
  app.clear_events();
  app.emit("jwt-sync-complete", json{{"token", "late"}});
  EXPECT_EQ(sync(30ms), "");
}

}  // namespace
}  // namespace talvenor
