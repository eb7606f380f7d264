// What the user set reaches the voice turn as the program wires it: the dictation tones and the automatic
// formatting switch shape the typed text, and a change of user forgets what the previous one typed.
#include "app/voice_hooks.h"
#include "output/typing.h"
#include "settings/neighbours.h"
#include "settings/sign_in.h"
#include "voice_turn/reply_handling.h"

#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

class SettingsReachTheTurnTest : public VoiceTurnTest {
 protected:
  void SetUp() override {
    VoiceTurnTest::SetUp();
    install_dictation_settings_source(app);
  }
  void TearDown() override {
    remove_dictation_settings_source();
    reset_neighbours();
    type_text_dedup().forget();
    VoiceTurnTest::TearDown();
  }
  void write_settings(const json& s) {
    std::filesystem::create_directories(user_dir());
    std::ofstream(user_dir() / kSettingsFile) << s.dump();
  }
  std::string typed_reply(const std::string& text, const std::string& target) {
    kb.typed.clear();
    reset_typed_text();
    dispatch_proxy_response(app, json{{"type", "dictation"}, {"text", text}, {"transcript", "whatever was said"}},
                            target, 2.0f);
    wait_typing_idle();
    return kb.typed;
  }
};

TEST_F(SettingsReachTheTurnTest, TheSwitchAndTheTonesShapeTheTypedDictation) {
  const std::string reply = "Hello team.\n\nThe report is ready.";
  const std::string flat = "Hello team. The report is ready.";
  const std::string kept = "Hello team.\n\nThe report is ready.";
  // Nothing set anywhere: the switch is off.
  EXPECT_EQ(typed_reply(reply, "gedit | notes"), flat);
  // The switch in the user's settings file, before the front end has pushed anything.
  write_settings({{"autoDictationFormatting", true}});
  EXPECT_EQ(typed_reply(reply, "gedit | notes"), kept);
  // A pushed value comes first.
  VoiceTonesPush off;
  off.auto_dictation_formatting = false;
  ASSERT_TRUE(push_voice_tones(app, off));
  EXPECT_EQ(typed_reply(reply, "gedit | notes"), flat);
  VoiceTonesPush on;
  on.auto_dictation_formatting = true;
  on.dictational_tone = json{{"messaging", "Informal"}, {"email", "Formal"}, {"workApps", "Casual"}};
  ASSERT_TRUE(push_voice_tones(app, on));
  EXPECT_EQ(typed_reply(reply, "gedit | notes"), kept);
  // The messaging tone "Informal" for a messaging application: all lower case.
  EXPECT_EQ(typed_reply(reply, "Discord | general"), "hello team.\n\nthe report is ready.");
}

TEST_F(SettingsReachTheTurnTest, AChangeOfUserForgetsWhatThePreviousOneTyped) {
  install_default_neighbours();
  auto state = app.state<AppState>();
  store_last_interaction(LastInteractionKind::dictation, "mine");
  append_typed_text("mine");
  ASSERT_TRUE(should_type_text("Meet at noon"));
  update_active_user(app, *state, "user-2");
  EXPECT_EQ(last_interaction().text, std::nullopt);
  EXPECT_EQ(recent_typed_text().snapshot(), "");
  // The new user's first "type this" of the same words is typed, not taken for a repeat.
  EXPECT_TRUE(should_type_text("Meet at noon"));
}

}  // namespace
}  // namespace talvenor
