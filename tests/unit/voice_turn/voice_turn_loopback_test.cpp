// Whole voice turns against the real stand-in backend on loopback: the live stream, its end, the streamed
// answer and the reply handling, with a fake keyboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fakes/prerequisite.h"
#include "output/typing.h"
#include "fakes/fake_accessibility.h"
#include "platform/screen.h"
#include "ai_session/live_stream.h"
#include "app/voice_hooks.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "unit/ai_session/ai_ws_fixture.h"
#include "unit/ai_session/standin_process.h"
#include "unit/ai_session/standin_sign_in.h"
#include "unit/ai_session/voice_fixture.h"
#include "voice_turn/tool_actions.h"
#include "voice_turn/voice_interaction.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

using testing::StandinProcess;

// Drives whole voice turns through voice_interaction() against a backend process on loopback and
// checks which events the app emits, what reaches the fake keyboard and what reaches the backend.
// Each test first tells the backend over its control calls how to answer once the voice stream
// ends, then calls turn(), which blocks until the coroutine is done and typing is idle. Only after
// that are the recorded events and the typed text read. The hooks, the keyboard and the voice
// state are installed outside the fixture object, so set-up and tear-down both reset them.
class VoiceTurnLoopback : public testing::WithStandin<testing::AiWsTest> {
 protected:
  void SetUp() override {
    // Returns before anything is set up. GoogleTest still calls TearDown() after a skip, which is
    // why that method makes the same check first.
    if (!standin->running()) SKIP_WITHOUT_PREREQUISITE(standin->error());
    AiWsTest::SetUp();
    testing::reset_voice_state();
    install_voice_stream_hooks();
    install_voice_transport(nullptr);  // the AI session's own
    // Starts with empty hooks. The two tool tests call install_tool_action_hook() themselves after
    // this.
    install_voice_turn_hooks({});
    keyboard = testing::install_shared_keyboard();
    // The reset comes before the sign-in, so the session is made against the freshly reset
    // backend.
    standin->control("POST", "/reset");
    app_state = testing::sign_in_to_standin(*standin, app);
  }
  void TearDown() override {
    if (!standin || !standin->running()) return;
    AiWsTest::TearDown();
    testing::reset_voice_state();
    install_keyboard_factory(nullptr);
  }
  void turn(std::string route) {
    VoiceTurnInput in;
    in.app = &app;
    // 16000 samples at 16000 Hz make one second of audio, at a small constant level that is not
    // zero.
    in.samples.assign(16000, 0.01f);
    in.sample_rate = 16000;
    in.route = std::move(route);
    in.app_context = "gedit | notes.txt";
    // The promise is shared with the coroutine, so it stays alive if the wait below times out and
    // the turn finishes later.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    // The turn runs on runtime() while the test thread waits. co_spawn keeps the lambda, and with
    // it the captured input, for as long as the coroutine runs; mutable lets the input be moved
    // out of the capture.
    boost::asio::co_spawn(
        runtime(),
        [done, in = std::move(in)]() mutable -> boost::asio::awaitable<void> {
          co_await voice_interaction(std::move(in));
          done->set_value();
        },
        boost::asio::detached);
    // A failed ASSERT returns from turn() only, so the calling test carries on with its own checks
    // and clean-up.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The end of the turn does not by itself mean that the keys are out; keyboard->typed is read
    // only after this.
    wait_typing_idle();
  }
  std::vector<std::string> names() {
    // mic-level events are left out so that checks on the last event and on counts see the steps
    // of the turn.
    std::vector<std::string> out;
    for (auto& n : app.event_names())
      if (n != "mic-level") out.push_back(n);
    return out;
  }
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<testing::FakeKeyboard> keyboard;
};

TEST_F(VoiceTurnLoopback, DictationIsTypedOnceAndTheTurnEnds) {
  // Set before the turn starts, because the reply is triggered by the end of the voice stream.
  standin->control("POST", "/ai_ws/reply",
                   json{{"on", "voice_stream_end"},
                        {"complete", {{"type", "dictation"}, {"text", "Hello from Talvenor."}, {"transcript", "hello"}}}});
  turn("dictation");
  EXPECT_EQ(keyboard->typed, "Hello from Talvenor.");
  auto n = names();
  // back() on an empty vector is undefined, so the test stops here if there were no events.
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "processing-end");
  // Exact counts catch a step that runs twice as well as one that is missing.
  EXPECT_EQ(std::count(n.begin(), n.end(), "new-prompt-entry"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "voice-turn-ready"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "action-error"), 0);
}

TEST_F(VoiceTurnLoopback, StreamedAnswerCompletes) {
  // The two tokens join to "Hello there.", the same text as the final message.
  standin->control("POST", "/ai_ws/reply",
                   json{{"on", "voice_stream_end"},
                        {"tokens", {"Hello", " there."}},
                        {"channel", "assistant"},
                        {"complete", {{"type", "answer"}, {"message", "Hello there."}, {"transcript", "say hi"}}}});
  turn("assistant");
  auto n = names();
  EXPECT_NE(std::find(n.begin(), n.end(), "ai-answer-start"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "ai-answer-complete"), n.end());
  EXPECT_EQ(std::count(n.begin(), n.end(), "action-error"), 0);
  EXPECT_EQ(n.back(), "processing-end");
  // An answer is shown through events and never typed, unlike the dictation above.
  EXPECT_EQ(keyboard->typed, "");
}

// The backend calls a tool while the assistant turn streams, then completes with the function's echo: the
// action runs once, from the tool call, and the echo runs it no second time.
TEST_F(VoiceTurnLoopback, StreamedSetTimerToolCallStartsTheTimerOnce) {
  install_tool_action_hook();
  // One value serves as the tool call's arguments, the echo's arguments and the expected event
  // payload.
  const json timer = {{"seconds", 90}};
  standin->control(
      "POST", "/ai_ws/script",
      json{{"on", "voice_stream_end"},
           {"steps",
            {{{"send", {{"type", "function"}, {"name", "set_timer"}, {"arguments", timer}}}},
             {{"send",
               {{"type", "complete"},
                {"payload",
                 {{"type", "function"}, {"name", "set_timer"}, {"arguments", timer},
                  {"message", "Started 90 second timer."}, {"transcript", "set a timer for ninety seconds"}}}}}}}}});
  turn("assistant");
  std::vector<json> timers;
  for (const auto& e : app.events())
    if (e.name == "action-set-timer") timers.push_back(e.payload);
  // Comparing the whole list checks payload and count together: if the echo also ran the action,
  // there would be two entries of 90 seconds.
  EXPECT_EQ(timers, std::vector<json>{timer});
  auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "action-error"), 0);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "processing-end");
  EXPECT_EQ(keyboard->typed, "");
}

// "A look at the screen" with the Enhanced processor: the backend calls inspect_screen while the assistant
// turn streams, and the screen goes back to it as a JPEG in the tool result.
TEST_F(VoiceTurnLoopback, InspectScreenSendsTheScreenToTheBackend) {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/talvenor-inspect-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv can invalidate the pointer from getenv. An empty optional records that
  // the variable was not set, so it can be unset again afterwards.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  {
    // The lock covers just this assignment and is released before the turn runs.
    std::lock_guard l(app_state->user_mu);
    app_state->active_user_id = "user-1";
  }
  std::filesystem::create_directories(root / "Talvenor" / "users" / "user-1");
  // The temporary stream closes at the end of the statement, so the settings are on disk before
  // the turn. The folder name matches the active user id set above.
  std::ofstream(root / "Talvenor" / "users" / "user-1" / "settings.json") << R"({"processor":"Enhanced"})";
  auto screen = std::make_shared<testing::FakeScreen>();
  screen->image = testing::FakeScreen::solid(64, 40, 200, 30, 30);
  install_screen_source(screen);
  install_tool_action_hook();  // what the program installs at start-up
  standin->control("POST", "/ai_ws/script",
                   json{{"on", "voice_stream_end"},
                        {"steps",
                         {{{"send", {{"type", "function"}, {"name", "inspect_screen"}, {"arguments", json::object()}}}},
                          {{"send",
                            {{"type", "complete"},
                             {"payload", {{"type", "answer"}, {"message", "A red screen."}, {"transcript", "what do you see"}}}}}}}}});
  turn("assistant");
  std::optional<json> result;
  // The tool result may be recorded after the turn ends, so this polls up to 40 times with 50 ms
  // pauses, about 2 seconds of waiting in all.
  for (int i = 0; i < 40 && !result; ++i) {
    const json sessions = standin->control("GET", "/ai_ws/sessions")["sessions"];
    // The is_object() test comes before value(), which throws on JSON that is not an object.
    for (const auto& session : sessions)
      for (const auto& f : session["frames"])
        if (f.contains("message") && f["message"].is_object() && f["message"].value("type", "") == "tool_result")
          result = f["message"];
    if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The screen source, the environment and the folder are restored before the first ASSERT of this
  // test body, since a failed one would return and leave them changed for later tests.
  install_screen_source(nullptr);
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  ASSERT_TRUE(result) << "no tool result reached the backend";
  EXPECT_EQ((*result)["name"], "inspect_screen");
  ASSERT_TRUE(result->contains("image_jpeg_b64")) << result->dump();
  const std::string b64 = (*result)["image_jpeg_b64"];
  // A JPEG begins with the bytes FF D8 FF, and those three bytes encode to exactly "/9j/".
  EXPECT_TRUE(b64.starts_with("/9j/")) << "a JPEG in Base64";
  EXPECT_EQ(screen->captures, 1);
}

}  // namespace
}  // namespace talvenor
