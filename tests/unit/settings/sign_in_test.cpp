/*
 * Checks which per-user values a change of active user clears, and how the token, dictionary hint
 * and sign-in status commands keep what they are sent. The tests first give the values contents
 * that differ from their reset state, then send a command through call and read the shared app
 * state, voice cache and flags back. Neighbour callbacks note their numbers in calls, which serves
 * both as the record of their order and as the sign that a reset ran.
 */
#include "settings/sign_in.h"

#include "core/core_state.h"
#include "settings/text_util.h"
#include "settings_fixture.h"

namespace talvenor {
namespace {

class SignInTest : public SettingsTest {
 protected:
  // Fills every per-user value so that a reset is visible.
  void fill_user_values() {
    auto st = app.state<AppState>();
    update_jwt(*st, "tok");
    update_dictionary(*st, "hint");
    st->is_authenticated.store(true);
    voice_settings_cache().conversational_tone.set("Formal");
    voice_settings_cache().speech_language.set("de");
    // This flag resets to true, so false is its filled value, the reverse of the other booleans
    // here.
    hold_to_record_flag.store(false);
    hold_to_record_explicit.store(true);
    app.state<TraySettings>()->minimize_to_tray.store(true);
  }
  // One surviving value is enough to make this false. A false result therefore means "not fully
  // reset", not "everything untouched".
  bool all_reset() {
    auto st = app.state<AppState>();
    return current_access_token(app).empty() && current_dictionary_hint(app).empty() && !st->is_authenticated &&
           !voice_settings_cache().conversational_tone.get() && !voice_settings_cache().speech_language.get() &&
           hold_to_record_flag && !hold_to_record_explicit && !app.state<TraySettings>()->minimize_to_tray;
  }
};

TEST_F(SignInTest, ActiveUserChangesResetInTheirOrder) {
  // The neighbours run first, in order; the settings' own resets only after the last of them.
  bool own_values_intact_during_neighbours = false;
  // The replacement has to push its own number, or the expected run from 0 to 4 would have a gap.
  install_neighbour(Neighbour::ForgetVoiceTurnMemories, [&](AppHandle&) {
    calls.push_back(static_cast<int>(Neighbour::ForgetVoiceTurnMemories));
    own_values_intact_during_neighbours = current_access_token(app) == "tok" && !hold_to_record_flag &&
                                          voice_settings_cache().conversational_tone.get() == "Formal" &&
                                          app.state<TraySettings>()->minimize_to_tray;
  });
  install_neighbour(Neighbour::AbortVoiceActivity, [&](AppHandle&) {
    calls.push_back(static_cast<int>(Neighbour::AbortVoiceActivity));
    EXPECT_EQ(current_active_user_id(app), "user-b");  // the new user is visible to the resets
  });
  fill_user_values();
  EXPECT_EQ(call("update_active_user", {{"userId", "  user-b \n"}}).kind, Reply::Kind::Value);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(own_values_intact_during_neighbours);
  EXPECT_TRUE(all_reset());
  EXPECT_EQ(current_active_user_id(app), "user-b");
}

TEST_F(SignInTest, WhenAResetHappens) {
  struct Case {
    const char* before;
    const char* sent;
    bool resets;
  } cases[] = {
      {"", "user-a", true},            // the first user after start-up
      {"user-a", "user-a", false},     // the same id again
      {"user-a", "\t user-a  ", false},  // the same id wrapped in blanks
      {"user-a", "user-b", true},      // another user
      {"user-a", "", true},            // sign-out
      {"user-a", "   ", true},         // blanks only count as sign-out
      {"", "", false},                 // nobody before, nobody now
      {"user-a", "USER-A", true},      // ids compare byte for byte
  };
  for (const auto& c : cases) {
    set_active(c.before);
    // Without this, numbers left by an earlier case would look like a reset in a case that expects
    // none.
    calls.clear();
    // The values are filled again for each case because a reset in the previous one emptied them.
    fill_user_values();
    call("update_active_user", {{"userId", c.sent}});
    EXPECT_EQ(!calls.empty(), c.resets) << c.before << " -> " << c.sent;
    EXPECT_EQ(all_reset(), c.resets) << c.before << " -> " << c.sent;
    // The stored id is the trimmed one whether or not a reset ran: "\t user-a  " reads back as
    // "user-a", and three blanks as "".
    EXPECT_EQ(current_active_user_id(app), trimmed(c.sent));
  }
}

TEST_F(SignInTest, TokenHintAndStatus) {
  auto st = app.state<AppState>();
  EXPECT_EQ(current_access_token(app), "");
  call("update_jwt", {{"token", "a.b.c"}});
  EXPECT_EQ(current_access_token(app), "a.b.c");
  call("update_jwt", {{"token", ""}});
  EXPECT_EQ(current_access_token(app), "");
  // Unlike a user id, the hint keeps its outer blanks and its line break.
  call("update_dictionary", {{"hint", "  word → meaning\nother  "}});
  EXPECT_EQ(current_dictionary_hint(app), "  word → meaning\nother  ");

  ::testing::internal::CaptureStdout();
  // Five calls give three lines, because the second true and the second false change nothing and
  // print nothing.
  for (bool s : {true, true, false, false, true}) call("update_auth_status", {{"status", s}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[RUST] Auth Sync: true\n[RUST] Auth Sync: false\n[RUST] Auth Sync: true\n");
  EXPECT_TRUE(st->is_authenticated);
  EXPECT_EQ(error_of("update_jwt", json::object()),
            "invalid args `token` for command `update_jwt`: command update_jwt missing required key token");
}

}  // namespace
}  // namespace talvenor
