// Streamed answers: the overlay events of an assistant answer, the dictation typed once at the end, the
// per-turn reset and the salvage of a lost completion.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai_session/streamed_answer.h"
#include "ai_session/voice_request.h"
#include "fakes/fake_app.h"
#include "output/typing.h"
#include "unit/ai_session/voice_fixture.h"

namespace talvenor {
namespace {

// Each test starts from reset voice state, with a fake app that records events and a fake keyboard
// that records typed text. Tests feed tokens through token() and then compare the recorded events
// or text.
class StreamedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_voice_state();
    keyboard = testing::install_shared_keyboard(opened);
    // Only the pause is changed, to 1 ms; the other durations keep their values.
    auto d = voice_stream_durations();
    d.dictation_pause = std::chrono::milliseconds(1);
    set_voice_stream_durations(d);
  }
  void TearDown() override {
    testing::reset_voice_state();
    // Removes the fake keyboard's factory so that it does not carry over into later tests.
    install_keyboard_factory(nullptr);
  }
  std::vector<std::string> names() { return app.event_names(); }
  void token(const json& t) { handle_stream_token(app, t); }
  testing::FakeApp app;
  std::shared_ptr<int> opened = std::make_shared<int>(0);
  std::shared_ptr<testing::FakeKeyboard> keyboard;
};

TEST_F(StreamedAnswerTest, FirstAssistantTokenEmitsThreeEventsThenEachTokenADelta) {
  set_active_voice_route("assistant");
  // A start 250 ms in the past makes 250 the lowest possible latency; the check has no upper bound
  // because real time also passes.
  voice_flags::turn_started_ms.store(unix_now_ms() - 250);
  // Without fullSoFar the text is built from the deltas, and without a channel the route decides.
  token(json{{"delta", "Hi"}});
  token(json{{"delta", " there"}, {"fullSoFar", "Hi there"}, {"channel", "assistant"}});
  auto ev = app.events();
  ASSERT_EQ(names(), (std::vector<std::string>{"voice-turn-ready", "processing-end", "ai-answer-start",
                                               "ai-answer-delta", "ai-answer-delta"}));
  EXPECT_TRUE(ev[0].payload.is_null());
  EXPECT_TRUE(ev[0].target.empty()) << "to every window";
  // The id is read from the start event, as each delta and the completion must carry the same one.
  std::string id = ev[2].payload["id"];
  EXPECT_EQ(ev[3].payload, (json{{"id", id}, {"delta", "Hi"}, {"fullSoFar", "Hi"}}));
  EXPECT_EQ(ev[4].payload, (json{{"id", id}, {"delta", " there"}, {"fullSoFar", "Hi there"}}));
  EXPECT_GE(streamed_answer_state().first_token_latency_ms.load(), 250u);
  EXPECT_EQ(streamed_text_so_far(), "Hi there");

  complete_answer(app, "Hi there!", 42);
  EXPECT_EQ(app.events().back().payload, (json{{"id", id}, {"message", "Hi there!"}, {"context_usage_percent", 42}}));
  EXPECT_EQ(app.events().back().name, "ai-answer-complete");
}

TEST_F(StreamedAnswerTest, EdgeTokens) {
  // Unknown channel: the assistant path without a latency stamp; empty token: no event, text emptied.
  voice_flags::turn_started_ms.store(unix_now_ms() - 100);
  token(json{{"delta", "x"}, {"channel", "other"}});
  EXPECT_EQ(streamed_answer_state().first_token_latency_ms.load(), 0u);
  EXPECT_FALSE(streamed_answer_state().first_token_seen.load());
  app.clear_events();
  // An explicit empty fullSoFar replaces the "x" gathered so far, which leaves no text to report.
  token(json{{"delta", ""}, {"fullSoFar", ""}});
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(streamed_text_so_far());
  // A turn start in the future gives no latency.
  reset_dictation_stream();
  // The elapsed time would be negative here, so the latency stays 0 while the token still counts
  // as the first one seen.
  voice_flags::turn_started_ms.store(unix_now_ms() + 100000);
  token(json{{"delta", "y"}});
  EXPECT_EQ(streamed_answer_state().first_token_latency_ms.load(), 0u);
  EXPECT_TRUE(streamed_answer_state().first_token_seen.load());
}

TEST_F(StreamedAnswerTest, CompleteAndCancelWithoutAStreamingAnswer) {
  // With no open answer a blank message emits nothing, and a plain one emits a completion without
  // an id.
  complete_answer(app, "   ", std::nullopt);
  EXPECT_TRUE(names().empty());
  complete_answer(app, "Plain", std::nullopt);
  EXPECT_EQ(app.events().back().payload, (json{{"message", "Plain"}}));
  token(json{{"delta", "a"}});
  cancel_answer_stream(app);
  // The second cancel finds no open answer, so the count stays at one.
  cancel_answer_stream(app);
  auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "ai-answer-cancel"), 1);
  token(json{{"delta", "b"}});
  // An open answer is completed even with an empty message, unlike the blank one at the start of
  // this test.
  complete_answer(app, "", std::nullopt);
  EXPECT_EQ(app.events().back().name, "ai-answer-complete");
  EXPECT_EQ(app.events().back().payload["message"], "");
  EXPECT_FALSE(app.events().back().payload.contains("context_usage_percent"));
}

TEST_F(StreamedAnswerTest, DictationStreamTypesNothingUntilTheEndThenOnce) {
  // The capital and the trailing space must not keep the route from being recognised as dictation.
  set_active_voice_route("Dictation ");
  token(json{{"delta", "Hello"}, {"channel", "assistant"}});  // the route wins over the channel
  token(json{{"delta", " world"}, {"fullSoFar", "Hello world"}, {"channel", "dictation"}});
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(dictation_stream_active());
  EXPECT_EQ(*opened, 1) << "one typing session for the whole stream";
  EXPECT_EQ(keyboard->typed, "");
  EXPECT_FALSE(salvage_streamed_reply()) << "a dictation is never salvaged";
  // The trailing space and tab are cut before typing, so "Hello world \t" is typed as "Hello
  // world".
  finish_dictation_stream(app, "Hello world \t");
  wait_typing_idle();
  EXPECT_EQ(keyboard->typed, "Hello world");
  EXPECT_FALSE(dictation_stream_active());
  finish_dictation_stream(app, "again");
  wait_typing_idle();
  EXPECT_EQ(keyboard->typed, "Hello world") << "the session is gone: nothing more is typed";
}

TEST_F(StreamedAnswerTest, NothingWaitsOnTheStreamWhileItsDictationIsTyped) {
  // The chord's press and release ask on the main thread whether an answer is in flight: that answer
  // comes at once while the final dictation is paused for and typed.
  std::promise<void> gate;
  // This local name hides the fixture's counter: here it is the gate that holds the fake keyboard
  // just before it types.
  std::shared_future<void> opened = gate.get_future().share();
  keyboard->before_typing = [opened] { opened.wait(); };
  set_active_voice_route("dictation");
  token(json{{"delta", "Hello"}, {"channel", "dictation"}});
  auto finishing = std::async(std::launch::async, [&] { finish_dictation_stream(app, "Hello there"); });
  auto asked = std::async(std::launch::async, [&] {
    // Gives the finishing thread 50 ms to get into its blocked typing before the question is
    // asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return dictation_stream_active();
  });
  const bool answered = asked.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // The gate must open before the ASSERT below: a failed ASSERT returns at once, and the futures
  // from std::async would then block in their destructors on threads still waiting.
  gate.set_value();
  finishing.wait();
  wait_typing_idle();
  ASSERT_TRUE(answered) << "the stream's state was held while the dictation was typed";
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(keyboard->typed, "Hello there");
}

TEST_F(StreamedAnswerTest, BlankFinalDictations) {
  // A lone line feed is typed although it is blank, while spaces or an empty text type nothing.
  struct Case {
    std::string text, typed;
  } cases[] = {{"  ", ""}, {"", ""}, {"\n", "\n"}};
  for (auto& c : cases) {
    // The fake keyboard keeps adding to typed, so the previous case's text has to go first.
    keyboard->typed.clear();
    reset_typed_text(std::nullopt);
    token(json{{"delta", "x"}, {"channel", "dictation"}});
    finish_dictation_stream(app, c.text);
    wait_typing_idle();
    EXPECT_EQ(keyboard->typed, c.typed) << "[" << c.text << "]";
    EXPECT_FALSE(dictation_stream_active());
  }
  // No token opened a session, so nothing is typed and the text is still the "\n" of the last
  // case.
  finish_dictation_stream(app, "no token arrived");
  wait_typing_idle();
  EXPECT_EQ(keyboard->typed, "\n");
}

TEST_F(StreamedAnswerTest, SalvageRules) {
  set_active_voice_route("assistant");
  EXPECT_FALSE(salvage_streamed_reply());
  token(json{{"delta", "  partial answer  "}});
  EXPECT_EQ(salvage_streamed_reply(),
            (json{{"type", "answer"}, {"message", "partial answer"}, {"processing_mode", "assistant"}}));
  // Once a tool call was seen, the salvage gives an empty action list in place of the partial
  // text.
  set_tool_call_seen(true);
  EXPECT_EQ(salvage_streamed_reply(),
            (json{{"type", "multi"}, {"actions", json::array()}, {"processing_mode", "assistant"}}));
  // The reset drops the text, the answer id and the tool call mark together, yet the turn start is
  // not zero afterwards.
  reset_dictation_stream();
  EXPECT_FALSE(salvage_streamed_reply());
  EXPECT_FALSE(active_answer_stream_id());
  EXPECT_NE(voice_flags::turn_started_ms.load(), 0u);
}

}  // namespace
}  // namespace talvenor
