// Whole voice turns against the real stand-in backend on loopback: the live stream, its end, the streamed
// answer and the reply handling, with a fake keyboard.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "output/typing.h"
#include "ai_session/live_stream.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "unit/ai_session/ai_ws_fixture.h"
#include "unit/ai_session/standin_process.h"
#include "unit/ai_session/voice_fixture.h"
#include "voice_turn/tool_actions.h"
#include "voice_turn/voice_interaction.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

using testing::StandinProcess;

class VoiceTurnLoopback : public testing::WithStandin<testing::AiWsTest> {
 protected:
  void SetUp() override {
    if (!standin->running()) GTEST_SKIP() << standin->error();
    AiWsTest::SetUp();
    testing::reset_voice_state();
    install_voice_stream_hooks();
    install_voice_transport(nullptr);  // the AI session's own
    install_voice_turn_hooks({});
    keyboard = testing::install_shared_keyboard();
    standin->control("POST", "/reset");
    app_state = std::make_shared<AppState>();
    app.registry.manage(app_state, "AppState");
    std::string token = standin->control("POST", "/ai_ws/token", json::object())["access_token"].get<std::string>();
    {
      std::lock_guard l(app_state->token_mu);
      app_state->access_token = token;
    }
    std::string url = standin->url(), key = standin->anon_key();
    set_ai_ws_backend_source([url, key]() -> Result<BackendConfig> { return BackendConfig{url, key}; });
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
    in.samples.assign(16000, 0.01f);
    in.sample_rate = 16000;
    in.route = std::move(route);
    in.app_context = "gedit | notes.txt";
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    boost::asio::co_spawn(
        runtime(),
        [done, in = std::move(in)]() mutable -> boost::asio::awaitable<void> {
          co_await voice_interaction(std::move(in));
          done->set_value();
        },
        boost::asio::detached);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    wait_typing_idle();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& n : app.event_names())
      if (n != "mic-level") out.push_back(n);
    return out;
  }
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<testing::FakeKeyboard> keyboard;
};

TEST_F(VoiceTurnLoopback, DictationIsTypedOnceAndTheTurnEnds) {
  standin->control("POST", "/ai_ws/reply",
                   json{{"on", "voice_stream_end"},
                        {"complete", {{"type", "dictation"}, {"text", "Hello from Talvenor."}, {"transcript", "hello"}}}});
  turn("dictation");
  EXPECT_EQ(keyboard->typed, "Hello from Talvenor.");
  auto n = names();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "processing-end");
  EXPECT_EQ(std::count(n.begin(), n.end(), "new-prompt-entry"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "voice-turn-ready"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "action-error"), 0);
}

TEST_F(VoiceTurnLoopback, StreamedAnswerCompletes) {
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
  EXPECT_EQ(keyboard->typed, "");
}

// The backend calls a tool while the assistant turn streams, then completes with the function's echo: the
// action runs once, from the tool call, and the echo runs it no second time.
TEST_F(VoiceTurnLoopback, StreamedSetTimerToolCallStartsTheTimerOnce) {
  install_tool_action_hook();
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
  EXPECT_EQ(timers, std::vector<json>{timer});
  auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "action-error"), 0);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "processing-end");
  EXPECT_EQ(keyboard->typed, "");
}

}  // namespace
}  // namespace talvenor
