#include <algorithm>

#include "output/typing.h"
#include "voice_turn/reply_handling.h"
#include "voice_turn/voice_interaction.h"

#include "capture/capture_state.h"
#include "settings/sign_in.h"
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

// Each gate ends the turn before anything is sent; the live stream the press started for it is given up
// there, so that the next press does not carry its audio into the next turn.
TEST_F(InteractionTest, GatesInOrder) {
  const auto press_stream = [this] {
    transport->calls.clear();
    transport->flags.started = transport->flags.active = true;
  };
  flags::update_flow_active = true;
  flags::server_down = true;
  press_stream();
  EXPECT_EQ(turn(input()), (Names{"processing-end"}));
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"cancel_live_voice"}));
  flags::update_flow_active = false;
  press_stream();
  EXPECT_EQ(turn(input()), (Names{"action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kServerDownText);
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"cancel_live_voice"}));
  flags::server_down = false;
  press_stream();
  EXPECT_EQ(turn(input(0)), (Names{"processing-end"}));
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"cancel_live_voice"}));
  transport->ready = false;
  install_voice_turn_hooks({.probe_connectivity = []() -> boost::asio::awaitable<bool> { co_return false; }});
  press_stream();
  transport->flags.active = false;
  transport->flags.broken = true;  // the network went during the hold
  EXPECT_EQ(turn(input()), (Names{"action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kOfflineText);
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"cancel_live_voice"}));
  // Without a stream a gate makes no transport call at all.
  transport->calls.clear();
  EXPECT_EQ(turn(input()), (Names{"action-error", "processing-end"}));
  EXPECT_TRUE(transport->calls.empty());
}

// A turn whose finish fails gives up what is left of its stream (a replay that could not be sent keeps
// the stream marked); one whose stream was ended makes no further call.
TEST_F(InteractionTest, AFailedFinishGivesUpTheStream) {
  transport->error_text = "Not signed in";
  transport->keep_flags_on_finish = true;
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "quor-sync-flush-now", "action-error", "processing-end"}));
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"start_stream dictation 16000", "forward 1600", "mark_release",
                                                        "finish", "cancel_answer_stream", "cancel_live_voice"}));
  transport->calls.clear();
  transport->keep_flags_on_finish = false;
  transport->error_text = "Voice request timed out";
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "quor-sync-flush-now", "action-error", "processing-end"}));
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"start_stream dictation 16000", "forward 1600", "mark_release",
                                                        "finish", "cancel_answer_stream"}));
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

TEST_F(InteractionTest, AnErrorWithoutWordsShowsTheGenericText) {
  transport->error_text = " \n ";
  EXPECT_EQ(turn(input()), (Names{"request-jwt-sync", "quor-sync-flush-now", "action-error", "processing-end"}));
  EXPECT_EQ(error_text(), kGenericFailureText);
}

TEST_F(InteractionTest, EndVoiceTurnReportsCostBeforeIdle) {
  // What the report saw of the turn: still processing, and no "processing-end" sent yet.
  std::vector<std::string> reasons;
  std::vector<bool> processing_at_report, ended_at_report;
  auto audio = app.state<AudioState>();
  install_voice_turn_hooks({.report_turn_cost = [&](AppHandle&, const std::string& m, const std::optional<json>&) {
    reasons.push_back(m);
    {
      std::lock_guard lock(audio->mu);
      processing_at_report.push_back(audio->is_processing);
    }
    const auto names = app.event_names();
    ended_at_report.push_back(std::find(names.begin(), names.end(), "processing-end") != names.end());
  }});
  {
    std::lock_guard lock(audio->mu);
    audio->is_processing = true;
  }
  EXPECT_EQ(turn(input(0)), (Names{"processing-end"}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"failed/cancelled turn"}));
  EXPECT_EQ(processing_at_report, (std::vector<bool>{true}));
  EXPECT_EQ(ended_at_report, (std::vector<bool>{false}));
  std::lock_guard lock(audio->mu);
  EXPECT_FALSE(audio->is_processing);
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
  // A late answer reaches no one: no sync that has ended still listens, and the token stays as it was.
  EXPECT_EQ(app.listener_count("jwt-sync-complete"), 0u);
  app.emit("jwt-sync-complete", json{{"token", "late"}});
  EXPECT_EQ(current_access_token(app), "");
}

}  // namespace
}  // namespace talvenor
