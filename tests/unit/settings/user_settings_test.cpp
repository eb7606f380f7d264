/*
 * Checks how settings are resolved from three places: the stored settings.json, the in-memory
 * voice settings cache and a separately cached transcription language. Most tests write the file
 * directly, bypassing the save command, so that no cache is touched and a stale value can be seen.
 * A value in the voice cache wins over the file. The save command compares the stored record with
 * the new one to decide whether the cached language and the key pools have to go.
 */
#include "settings/user_settings.h"

#include "settings_fixture.h"

namespace talvenor {
namespace {

using UserSettingsTest = SettingsTest;

TEST_F(UserSettingsTest, SnapshotFallbacks) {
  set_active("u1");
  // A stored processor supplies both processing values. Without it, processor takes the stored
  // voice value, then the stored central one, then "Standard": a central value alone gives voice
  // "Standard" but processor "Enhanced". JSON that is not an object acts like an empty record.
  struct Case {
    const char* stored;
    const char* voice;
    const char* central;
    const char* processor;
  } cases[] = {
      {R"({"processor":"Enhanced"})", "Enhanced", "Enhanced", "Enhanced"},
      {R"({"voiceProcessing":"Enhanced"})", "Enhanced", "Standard", "Enhanced"},
      {R"({"centralProcessing":"Enhanced"})", "Standard", "Enhanced", "Enhanced"},
      {R"({"voiceProcessing":"A","centralProcessing":"B"})", "A", "B", "A"},
      {R"({})", "Standard", "Standard", "Standard"},
      {R"([1])", "Standard", "Standard", "Standard"},
  };
  for (const auto& c : cases) {
    write(user_dir("u1") / "settings.json", c.stored);
    auto snap = voice_settings_snapshot(app);
    ASSERT_TRUE(snap) << c.stored;
    EXPECT_EQ((*snap)["voiceProcessing"], c.voice) << c.stored;
    EXPECT_EQ((*snap)["centralProcessing"], c.central) << c.stored;
    EXPECT_EQ((*snap)["processor"], c.processor) << c.stored;
    EXPECT_EQ((*snap)["contextSummarizationThreshold"], 80) << c.stored;
  }
  // A null processor counts as present and is passed on, so no default replaces it. The text "yes"
  // shows up in the snapshot as stored, but does not switch the feature on.
  write(user_dir("u1") / "settings.json", R"({"processor":null,"autoReplaceKeywords":"yes","indexScratchpad":true})");
  auto snap = voice_settings_snapshot(app);
  EXPECT_EQ((*snap)["processor"], nullptr);
  EXPECT_EQ((*snap)["voiceProcessing"], nullptr);
  EXPECT_EQ((*snap)["autoReplaceKeywords"], "yes");
  EXPECT_FALSE(auto_replace_keywords_enabled(app));
  EXPECT_TRUE(index_scratchpad_enabled(app));
  // The cache holds the opposite of what the file says, which shows that it takes precedence even
  // when its value is false.
  voice_settings_cache().index_scratchpad.set(false);
  voice_settings_cache().auto_replace_keywords.set(true);
  EXPECT_FALSE(index_scratchpad_enabled(app));
  EXPECT_TRUE(auto_replace_keywords_enabled(app));
  EXPECT_EQ((*voice_settings_snapshot(app))["autoReplaceKeywords"], true);

  // A blank file gives no snapshot at all, whereas {} gives one filled with defaults.
  write(user_dir("u1") / "settings.json", "   \n");
  EXPECT_FALSE(voice_settings_snapshot(app));
  EXPECT_EQ(call("load_user_settings", {{"userId", "u1"}}).value, nullptr);
  set_active("");
  EXPECT_FALSE(voice_settings_snapshot(app));
}

TEST_F(UserSettingsTest, EnhancedProcessorAndLanguages) {
  set_active("u1");
  // The processor is compared without regard to case but with its blanks, so " Enhanced" does not
  // match. For transcription, "Auto " and values that are not text give an empty language, and an
  // underscore becomes a hyphen.
  struct Case {
    const char* stored;
    bool enhanced;
    const char* transcription;
  } cases[] = {
      {R"({"processor":"ENHANCED","speechLanguage":"Auto "})", true, ""},
      {R"({"processor":" Enhanced","speechLanguage":"zh_TW"})", false, "zh-TW"},
      {R"({"processor":1,"speechLanguage":3})", false, ""},
  };
  for (const auto& c : cases) {
    write(user_dir("u1") / "settings.json", c.stored);
    // Otherwise the language found in the first case would answer for the later ones.
    clear_transcription_language_cache();
    EXPECT_EQ(is_enhanced_processor(app), c.enhanced) << c.stored;
    EXPECT_EQ(transcription_language(app), c.transcription) << c.stored;
  }
  // The transcription language stays cached until cleared.
  write(user_dir("u1") / "settings.json", R"({"speechLanguage":"fr"})");
  // The empty language from the last case is a cached result too, so the new file is not read yet.
  EXPECT_EQ(transcription_language(app), "");
  clear_transcription_language_cache();
  EXPECT_EQ(transcription_language(app), "fr");
  // No active user: the root file of an older layout, else "auto".
  set_active("");
  EXPECT_EQ(read_speech_language(app), "auto");
  write(data_dir() / "settings.json", R"({"speechLanguage":"pt_BR"})");
  // The underscore stays here; only the transcription language is rewritten with a hyphen.
  EXPECT_EQ(read_speech_language(app), "pt_BR");
  voice_settings_cache().speech_language.set(" ");
  // A cached blank is returned as it is and hides the file, while speech_language_setting treats
  // it as no setting.
  EXPECT_EQ(read_speech_language(app), " ");
  EXPECT_FALSE(speech_language_setting(app));
}

TEST_F(UserSettingsTest, SaveInvalidatesOnlyForTheActiveUsersVoiceKeys) {
  set_active("u1");
  json base = {{"processor", "Standard"}, {"conversationalTone", "Formal"}, {"speechLanguage", "en"},
               {"dictationalTone", {{"email", "Formal"}}}, {"indexScratchpad", false}};
  struct Case {
    const char* name;
    const char* user;
    json change;  // merged into the base record
    int pools;
    bool language_cleared;
  } cases[] = {
      {"dictational tone only", "u1", {{"dictationalTone", {{"email", "Casual"}}}}, 0, false},
      {"index switch only", "u1", {{"indexScratchpad", true}}, 0, false},
      {"processor and language", "u1", {{"processor", "Enhanced"}, {"speechLanguage", "de"}}, 1, true},
      {"tone removed", "u1", {{"conversationalTone", nullptr}}, 1, false},
      {"another user", "u2", {{"processor", "Enhanced"}}, 0, false},
  };
  for (const auto& c : cases) {
    write(user_dir("u1") / "settings.json", R"({"speechLanguage":"yy"})");
    // Gives the second save an earlier record to compare with, as a first save follows other
    // rules.
    ASSERT_EQ(call("save_user_settings", {{"userId", c.user}, {"settings", base}}).kind, Reply::Kind::Value);
    json next = base;
    // A merge patch deletes keys whose value is null, which is how the "tone removed" case drops
    // the tone.
    next.merge_patch(c.change);
    // Only the second save is measured, so calls made by the base save are dropped.
    calls.clear();
    transcription_language(app);  // fills the cache
    ASSERT_EQ(call("save_user_settings", {{"userId", c.user}, {"settings", next}}).kind, Reply::Kind::Value);
    EXPECT_EQ(count(Neighbour::ClearEphemeralKeyPools), c.pools) << c.name;
    // Written behind the command's back: reading "xx" proves that the save emptied the cache,
    // while any other answer is the value cached before it.
    write(user_dir("u1") / "settings.json", R"({"speechLanguage":"xx"})");
    EXPECT_EQ(transcription_language(app) == "xx", c.language_cleared) << c.name;
    clear_transcription_language_cache();
  }
  // First save for a user: the language is cleared, the pools are left alone.
  set_active("u3");
  calls.clear();
  // With no file for u3 this caches an empty language, which would hide "it" if the save did not
  // clear it.
  transcription_language(app);
  ASSERT_EQ(call("save_user_settings", {{"userId", "u3"}, {"settings", {{"speechLanguage", "it"}}}}).kind,
            Reply::Kind::Value);
  EXPECT_EQ(count(Neighbour::ClearEphemeralKeyPools), 0);
  EXPECT_EQ(transcription_language(app), "it");
  // Unlike the quor state save, this one does not fall back to the active user, although u3 is
  // active.
  EXPECT_EQ(error_of("save_user_settings", {{"userId", " "}, {"settings", json::object()}}), "user id required");
  EXPECT_EQ(error_of("save_user_settings", {{"settings", json::object()}}), "user id required");
}

TEST_F(UserSettingsTest, Tones) {
  set_active("u1");
  write(user_dir("u1") / "settings.json", R"({"conversationalTone":"  Casual ","dictationalTone":{"email":"Formal"}})");
  auto [d, c] = read_stored_tones(app);
  EXPECT_EQ(d, json({{"email", "Formal"}}));
  EXPECT_EQ(c, "Casual");
  write(user_dir("u1") / "settings.json", R"({"conversationalTone":"   "})");
  // A tone of blanks only is trimmed to nothing and counts as not set.
  EXPECT_EQ(read_stored_tones(app).second, std::nullopt);
  voice_settings_cache().conversational_tone.set("Formal");
  auto [d2, c2] = effective_tones(app);
  // The cached tone replaces the blank stored one. The file has no dictational tone, so that part
  // stays empty.
  EXPECT_EQ(c2, "Formal");
  EXPECT_EQ(d2, std::nullopt);
}

}  // namespace
}  // namespace talvenor
