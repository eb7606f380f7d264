/*
 * Checks how dictated text is made ready for typing at the cursor: spoken breaks are placed,
 * sign-offs and capitals are set by tone, and the start is fitted to what was typed before.
 * format_dictation runs the whole path, while the smaller tests pin down the word test, the
 * fitting and the record of recent text. That record and the installed settings source are shared
 * between calls, so the fixture resets both around the tests.
 */
#include "text/dictation_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/line_markers.h"
#include "text/unicode_text.h"

namespace talvenor {
namespace {

using nlohmann::json;

// Clears the typed text on both sides of a test and removes the settings source afterwards, since
// a source left installed would change the result of later calls that pass no settings.
class DictationFormat : public ::testing::Test {
 protected:
  void SetUp() override { reset_typed_text(); }
  void TearDown() override {
    reset_typed_text();
    set_dictation_settings_source({});
  }
};

// Case does not matter and the whole word must match: "then" is not small although it begins with
// "the", and of the single letters shown "x" fails where "a" and "I" pass.
TEST_F(DictationFormat, IsSmallWord) {
  for (const char* w : {"a", "I", "an", "He", "hi", "The", "hey", "WAS", "you"}) EXPECT_TRUE(is_small_word(w)) << w;
  for (const char* w : {"", "day", "Mc", "x", "then", "abc"}) EXPECT_FALSE(is_small_word(w)) << w;
}

TEST_F(DictationFormat, FitDictationStart) {
  struct Case {
    std::string prev, text, out;
  };
  // A space goes in front after a finished word, but not after white space, an opening bracket or
  // quote, or "=". A short last word that is not a small word is continued instead: after "Mc",
  // "McDonald's" loses the repeated "Mc" and becomes "Donald's", whereas "he" is a small word and
  // gives " he's". When the new text equals the last word, as with "day", nothing is cut. Blanks
  // before a leading break are dropped and the break stays.
  const std::vector<Case> cases = {
      {"", "Hello", "Hello"},
      {"", "  Hello", "Hello"},
      {"the weather", "Then", " Then"},
      {"a nice day", "Then", "Then"},
      {"see (", "Then", "Then"},
      {"said \u201c", "Quote", "Quote"},
      {"x =", "y", "y"},
      {"word ", "Next", "Next"},
      {"word\u00a0", "Next", "Next"},
      {"Mc", "McDonald's", "Donald's"},
      {"né", "néant", "ant"},
      {"said he", "he's", " he's"},
      {"ok", "okay", " okay"},
      {"day", "day", "day"},
      {"end{line:1}", "Next", " Next"},
      {"end.", "Next", " Next"},
      {"x", "-y", " -y"},
      {"café", "Next", " Next"},
      {"word", "\nNext", "\nNext"},
      {"word", " \t\r\nNext", "\r\nNext"},
      {"word", "  {line:2}Next", "{line:2}Next"},
      {"word", "", ""},
      {"word", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prev + " / " + c.text);
    reset_typed_text(c.prev);
    EXPECT_EQ(fit_dictation_start(c.text), c.out);
    EXPECT_EQ(recent_typed_text().snapshot(), c.prev) << "fitting reads the state only";
  }
}

TEST_F(DictationFormat, RecentTypedTextKeepsTheLastFiftyCharacters) {
  struct Case {
    std::string before, appended, after;
  };
  // The two letters show which end survives: 70 characters are cut to the last 50, so only the y's
  // remain.
  const std::string seventy = std::string(20, 'x') + std::string(50, 'y');
  std::string accents;
  // Each "é" takes two bytes in UTF-8. Keeping 50 of the 70 characters drops 20, or 40 bytes,
  // which is why the expected value starts at byte 40; a cut that counted bytes would keep only
  // 25.
  for (int i = 0; i < 70; ++i) accents += "é";
  const std::vector<Case> cases = {
      {"", seventy, std::string(50, 'y')},
      {"", accents, std::string(accents, 40)},
      {std::string(300, 'z'), "", std::string(300, 'z')},
      {"abc", "d{line:1}", "abcd{line:1}"},
  };
  for (const auto& c : cases) {
    reset_typed_text(c.before);
    EXPECT_EQ(recent_typed_text().snapshot(), c.before) << "a reset is not cut";
    // Appending an empty string does not trim either: the 300 z's of the third row stay whole.
    append_typed_text(c.appended);
    EXPECT_EQ(recent_typed_text().snapshot(), c.after);
  }
  // Looks at the state left by the last row: "abcd" is 4 characters and "{line:1}" is 8, so a
  // marker is counted as the text it is written with.
  EXPECT_EQ(text::count_chars(recent_typed_text().snapshot()), 12u);
}

TEST_F(DictationFormat, FormatDictation) {
  struct Case {
    std::string name, text, transcript, identity;
    json tones;  // null: none pushed
    bool auto_formatting;
    std::string prev, out;
  };
  const json informal = {{"messaging", "Informal"}, {"email", "Formal"}};
  // Blank text gives an empty result even if the transcript holds a command. Without automatic
  // formatting the break before the signed name becomes a space, yet a break spoken in the
  // transcript is kept. Fitting comes last: "Then we left." gets a space after "the weather", but
  // none when it starts with a spoken break.
  const std::vector<Case> cases = {
      {"empty", "", "new line", "gedit", nullptr, true, "", ""},
      {"blank", "  \n\t", "hello", "gedit", nullptr, false, "", ""},
      {"sign-off stays with auto formatting", "Thanks for the update. best regards john  ",
       "thanks for the update best regards john", "Thunderbird | Inbox", nullptr, true, "",
       "Thanks for the update. Best regards,{line:1}John"},
      {"one line without auto formatting", "Thanks for the update. best regards john",
       "thanks for the update best regards john", "Thunderbird | Inbox", nullptr, false, "",
       "Thanks for the update. Best regards, John"},
      {"spoken paragraph without auto formatting", "Dear John, thanks for the update.",
       " dear john new paragraph thanks for the update ", "gedit", nullptr, false, "",
       "Dear John,{line:2}Thanks for the update."},
      {"spoken break replaces the text's own", "Dear John,\n\nthanks.", "dear john new line thanks", "gedit",
       nullptr, true, "", "Dear John,{line:1}Thanks."},
      {"own breaks stay with auto formatting", "{line:2} First line\nsecond{line:1}third", "first line second third",
       "gedit", nullptr, true, "", "First line\nsecond{line:1}Third"},
      {"informal lower-cases everything", "Thanks Sam. Best regards John", "thanks sam best regards john",
       "Discord | general", informal, true, "", "thanks sam. best regards,{line:1}john"},
      {"informal: no capital after markers", "Hey Sam", "hey new line sam", "Discord | general", informal, true,
       "", "hey{line:1}sam"},
      {"fitted to the text typed before", "Then we left.", "then we left", "gedit", nullptr, true,
       "the weather", " Then we left."},
      {"leading break without space", "Then we left.", "new line then we left", "gedit", nullptr, true,
       "the weather", "{line:1}Then we left."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_typed_text(c.prev);
    // A null in the table becomes an empty optional, meaning no tones were pushed, and not an
    // optional that holds a JSON null.
    const DictationSettings settings{c.tones.is_null() ? std::nullopt : std::optional<json>(c.tones),
                                     c.auto_formatting};
    EXPECT_EQ(format_dictation(c.text, c.transcript, c.identity, settings), c.out);
  }
}

TEST_F(DictationFormat, ReadsTheInstalledSettings) {
  // Nothing installed: no tones (every application "Casual", so formal) and automatic formatting off.
  EXPECT_EQ(format_dictation("best regards john", "best regards john", "Discord"), "Best regards, John");
  // The tone name is written in lower case here and as "Informal" in the table above; both work.
  set_dictation_settings_source([] { return DictationSettings{json{{"messaging", "informal"}}, true}; });
  EXPECT_EQ(format_dictation("best regards john", "best regards john", "Discord"), "best regards,{line:1}john");
  // The empty transcript holds no command, so this break comes from the sign-off alone, and
  // rendering turns its marker into a real newline.
  EXPECT_EQ(render_line_markers(format_dictation("best regards john", "", "Discord")), "best regards,\njohn");
}

}  // namespace
}  // namespace talvenor
