/*
 * Runs the voice settings commands through the fixture's call and error_of helpers and checks what
 * they leave in the cache, the audio state, the emitted events and the neighbours' call counts.
 * Settings arrive in two ways: a push that is ignored without an error when it is stale or
 * foreign, and an explicit hold-to-record choice that fails with a message instead. Both compare
 * revisions and owner ids against state that outlives one call, so the steps inside a test build
 * on each other and cannot be reordered freely.
 */
#include "settings/voice_settings.h"

#include "capture/capture_state.h"
#include "settings_fixture.h"

namespace talvenor {
namespace {

using VoiceSettingsTest = SettingsTest;

// The rows share one cache, so each expectation rests on the pushes before it: revision 5 is
// stored by the first row, which is why 4 and a second 5 change nothing while 6 is accepted in the
// last row.
TEST_F(VoiceSettingsTest, RevisionAndOwnerRules) {
  set_active("u1");
  struct Step {
    json push;
    const char* tone_after;  // the cached conversational tone after the push (nullptr: none)
  } steps[] = {
      {{{"conversationalTone", "Formal"}, {"settingsRevision", 5}, {"ownerId", "u1"}}, "Formal"},
      {{{"conversationalTone", "Casual"}, {"settingsRevision", 4}, {"ownerId", "u1"}}, "Formal"},   // older revision
      {{{"conversationalTone", "Casual"}, {"settingsRevision", 5}, {"ownerId", "u1"}}, "Formal"},   // equal revision
      {{{"conversationalTone", "Casual"}, {"settingsRevision", 9}, {"ownerId", "u2"}}, "Formal"},   // foreign owner
      {{{"conversationalTone", "Casual"}, {"settingsRevision", 9}, {"ownerId", " u1"}}, "Formal"},  // not trimmed
      {{{"conversationalTone", "Casual"}}, "Casual"},                                                // no revision, no owner
      {{{"settingsRevision", 6}, {"ownerId", "u1"}}, nullptr},  // a push without a tone empties the cache
  };
  // A refused push still answers with a Value, so only the cached tone tells whether it took
  // effect.
  for (const auto& s : steps) {
    EXPECT_EQ(call("push_voice_tones", s.push).kind, Reply::Kind::Value);
    auto tone = voice_settings_cache().conversational_tone.get();
    if (s.tone_after) EXPECT_EQ(tone, s.tone_after) << s.push.dump();
    else EXPECT_FALSE(tone) << s.push.dump();
  }
  // The foreign push at revision 9 did not move the revision: 7 is accepted, then 7 again is not.
  EXPECT_EQ(call("set_hold_to_record", {{"enabled", false}, {"ownerId", "u1"}, {"settingsRevision", 7}}).value, false);
  EXPECT_EQ(error_of("set_hold_to_record", {{"enabled", true}, {"ownerId", "u1"}, {"settingsRevision", 7}}),
            "Recording settings changed; please retry");
}

// Each row pushes a starting state, then a second push whose side effects are counted. Turning off
// the index of recent interactions clears the turn history even when it was off already, but the
// key pools are cleared only on the change from on to off. A first language or tone clears no
// pool, while changing the language or dropping the conversational tone does.
TEST_F(VoiceSettingsTest, PushInvalidations) {
  set_active("u1");
  struct Case {
    const char* name;
    json before;  // pushed first
    json push;
    int pools, history;
    // Whether the push drops the cached transcription language, so that the next read goes back to
    // the settings file.
    bool language_cleared;
  } cases[] = {
      {"first language", json::object(), {{"speechLanguage", "auto"}}, 0, 0, true},
      {"changed language", {{"speechLanguage", "en"}}, {{"speechLanguage", "de"}}, 1, 0, true},
      {"index off while off", {{"indexRecentInteractions", false}}, {{"indexRecentInteractions", false}}, 0, 1, false},
      {"index on to off", {{"indexRecentInteractions", true}}, {{"indexRecentInteractions", false}}, 1, 1, false},
      {"scratchpad on to off", {{"indexScratchpad", true}}, {{"indexScratchpad", false}}, 1, 0, false},
      {"scratchpad off to on", {{"indexScratchpad", false}}, {{"indexScratchpad", true}}, 0, 0, false},
      {"tone dropped", {{"conversationalTone", "Formal"}}, json::object(), 1, 0, false},
      {"first tone", json::object(), {{"conversationalTone", "Formal"}}, 0, 0, false},
      {"dictational tone", {{"dictationalTone", {{"email", "Formal"}}}}, {{"dictationalTone", {{"email", "Casual"}}}}, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Without this, values pushed by the previous row would remain and a "first" value would count
    // as a change.
    clear_voice_settings_cache();
    call("push_voice_tones", c.before);
    write(user_dir("u1") / "settings.json", R"({"speechLanguage":"it"})");
    clear_transcription_language_cache();
    // This read caches "it" from the file. The file is then rewritten to "xx", so a later read
    // differs from lang_before only if the push emptied the cache.
    std::string lang_before = transcription_language(app);
    write(user_dir("u1") / "settings.json", R"({"speechLanguage":"xx"})");
    // Drops the calls recorded for the first push, so the counts below belong to the second one
    // alone.
    calls.clear();
    call("push_voice_tones", c.push);
    EXPECT_EQ(count(Neighbour::ClearEphemeralKeyPools), c.pools) << c.name;
    EXPECT_EQ(count(Neighbour::ClearTurnHistory), c.history) << c.name;
    EXPECT_EQ(transcription_language(app) != lang_before, c.language_cleared) << c.name;
  }
}

TEST_F(VoiceSettingsTest, TapOrHold) {
  // No user has been made active in this test yet, and an empty ownerId is refused all the same,
  // for setting and for reading.
  EXPECT_EQ(error_of("set_hold_to_record", {{"enabled", false}, {"ownerId", ""}, {"settingsRevision", 1}}),
            "Account changed; retry in the current account");
  EXPECT_EQ(error_of("get_hold_to_record", {{"ownerId", ""}}), "Account changed");
  set_active("u1");
  EXPECT_EQ(error_of("set_hold_to_record", {{"enabled", false}, {"ownerId", "u2"}, {"settingsRevision", 1}}),
            "Account changed; retry in the current account");
  // Owner ids are compared exactly: the trailing space makes "u1 " a different user.
  EXPECT_EQ(error_of("get_hold_to_record", {{"ownerId", "u1 "}}), "Account changed");
  // A fraction or a negative number is refused as an invalid argument, with a message naming the
  // field, and not as a stale revision.
  EXPECT_THAT(error_of("set_hold_to_record", {{"enabled", false}, {"ownerId", "u1"}, {"settingsRevision", 3.5}}),
              ::testing::HasSubstr("invalid args `settingsRevision`"));
  EXPECT_THAT(error_of("set_hold_to_record", {{"enabled", false}, {"ownerId", "u1"}, {"settingsRevision", -1}}),
              ::testing::HasSubstr("invalid args `settingsRevision`"));

  auto audio = app.state<AudioState>();
  // Set beforehand so that the check for false further down proves the command reset it.
  audio->release_seen = true;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(call("set_hold_to_record", {{"enabled", false}, {"ownerId", "u1"}, {"settingsRevision", 0}}).kind,
            Reply::Kind::Failure);  // 0 is a valid revision but not newer than 0
  // The reply carries the stored choice. Capturing began before the refused call above, so the
  // exact match on a single line also shows that a refusal prints nothing.
  EXPECT_EQ(call("set_hold_to_record", {{"enabled", false}, {"ownerId", "u1"}, {"settingsRevision", 10}}).value, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[settings] Hold to Record = false (hold-to-record)\n");
  EXPECT_TRUE(audio->push_to_talk);
  EXPECT_FALSE(audio->release_seen);
  // The explicit choice wins over pushes until the user changes.
  call("push_voice_tones", {{"holdToRecord", true}, {"settingsRevision", 11}});
  EXPECT_EQ(call("get_hold_to_record", {{"ownerId", "u1"}}).value, false);
  // Changing the user drops the explicit choice and puts the flag back to true, and u2 then takes
  // pushes again.
  call("update_active_user", {{"userId", "u2"}});
  EXPECT_EQ(call("get_hold_to_record", {{"ownerId", "u2"}}).value, true);
  call("push_voice_tones", {{"holdToRecord", false}});
  EXPECT_EQ(call("get_hold_to_record", {{"ownerId", "u2"}}).value, false);

  // The main window hears each change of the flag once, and nothing when it stays the same.
  std::vector<json> heard;
  for (const auto& e : app.events())
    if (e.name == "hold-to-record-changed") {
      EXPECT_EQ(e.target, "main");
      heard.push_back(e.payload);
    }
  // set false (explicit), the push of true ignored, reset to true for u2, the push of false.
  EXPECT_EQ(heard, (std::vector<json>{false, true, false}));
  call("push_voice_tones", {{"holdToRecord", false}});
  std::size_t again = 0;
  // The events add up over the whole test, so a total of still 3 means the repeated push of false
  // sent nothing.
  for (const auto& e : app.events()) again += e.name == "hold-to-record-changed";
  EXPECT_EQ(again, 3u);
}

TEST_F(VoiceSettingsTest, SetHoldToRecordChecksInOrder) {
  // Each row breaks one more condition than the next; the first broken one answers.
  struct Case {
    bool main_window;
    const char* active;
    // Revision 0 is not newer than the initial 0, so the revision check would fail in all three
    // rows; the first two stop at an earlier check.
    std::uint64_t revision;
    const char* error;
  } cases[] = {
      {false, "", 0, "Main window unavailable"},
      {true, "", 0, "Account changed; retry in the current account"},
      {true, "u1", 0, "Recording settings changed; please retry"},
  };
  for (const auto& c : cases) {
    // The window list persists between rows, so the window removed for the first row has to be
    // added again for the later ones.
    if (!c.main_window) app.windows.erase("main");
    else if (!app.window("main")) app.add_window("main");
    set_active(c.active);
    EXPECT_EQ(error_of("set_hold_to_record", {{"enabled", true}, {"ownerId", "u1"}, {"settingsRevision", c.revision}}),
              c.error);
  }
}

}  // namespace
}  // namespace talvenor
