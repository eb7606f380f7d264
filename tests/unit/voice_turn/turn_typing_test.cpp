// A turn lasts until the last keystroke of its text: the next chord is not taken, and the windows hear
// "voice-turn-ready" and "processing-end", only once the typing has ended.
#include "capture/capture_state.h"
#include "core/core_state.h"
#include "output/typing.h"
#include "voice_turn/voice_interaction.h"

#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;

class TurnTypingTest : public VoiceTurnTest {
 protected:
  void SetUp() override {
    VoiceTurnTest::SetUp();
    flags::update_flow_active = false;
    flags::server_down = false;
    set_token("tok");
  }
  bool processing() {
    auto audio = app.state<AudioState>();
    std::lock_guard lock(audio->mu);
    return audio->is_processing;
  }
};

TEST_F(TurnTypingTest, TheTurnEndsAfterItsLastKeystroke) {
  for (const json& reply : {json{{"type", "dictation"}, {"text", "One two three."}, {"transcript", "one two three"}},
                            json{{"type", "function"}, {"name", "type_text"}, {"arguments", {{"text", "One two three."}}}}}) {
    SCOPED_TRACE(reply.dump());
    transport->reply = reply;
    kb.typed.clear();
    app.clear_events();
    {
      auto audio = app.state<AudioState>();
      std::lock_guard lock(audio->mu);
      audio->is_processing = true;
    }
    // Each keystroke takes a while, as in a busy target; what the windows have heard is noted at every one.
    std::vector<std::vector<std::string>> heard;
    std::vector<bool> still_processing;
    kb.before_typing = [&] {
      std::this_thread::sleep_for(30ms);
      heard.push_back(app.event_names());
      still_processing.push_back(processing());
    };
    VoiceTurnInput in;
    in.app = &app;
    in.samples.assign(16000, 0.1f);
    in.sample_rate = 16000;
    in.route = "dictation";
    in.app_context = "gedit | notes.txt";
    run(voice_interaction(std::move(in), TokenSyncTiming{60ms, 5ms}));
    kb.before_typing = nullptr;
    EXPECT_EQ(kb.typed, "One two three.");
    ASSERT_FALSE(heard.empty());
    for (const auto& names : heard) {
      EXPECT_EQ(std::count(names.begin(), names.end(), "processing-end"), 0);
      EXPECT_EQ(std::count(names.begin(), names.end(), "voice-turn-ready"), 0);
    }
    EXPECT_EQ(std::count(still_processing.begin(), still_processing.end(), false), 0);
    const auto names = app.event_names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.back(), "processing-end");
    EXPECT_FALSE(processing());
    type_text_dedup().forget();
  }
}

}  // namespace
}  // namespace talvenor
