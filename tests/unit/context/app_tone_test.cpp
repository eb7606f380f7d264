/*
 * Checks how the user's tone settings and the foreground window together decide the writing tone.
 * The tables follow the chain step by step: tone_value normalises one settings entry,
 * foreground_identity_text turns a window into an identity string, tone_for_app maps that string
 * to a tone, and app_tone_for_foreground joins the steps into one bool. The last test installs a
 * shared settings source and has to clear it again.
 */
#include "context/app_tone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/dictation_format.h"

namespace talvenor {
namespace {

using nlohmann::json;

// An empty window means that nothing is in the foreground, which is a different input from a
// window whose texts are blank.
struct FakeForeground : ForegroundSource {
  std::optional<ForegroundWindow> window;
  std::optional<ForegroundWindow> foreground() override { return window; }
};

ForegroundWindow window(std::string app, std::string title, bool self = false, std::string window_class = {}) {
  ForegroundWindow w;
  w.app_name = std::move(app);
  w.title = std::move(title);
  w.is_self = self;
  w.window_class = std::move(window_class);
  return w;
}

const json kTones = {{"email", "Formal"}, {"messaging", "very_informal"}, {"workApps", "BALANCED"}};

TEST(ToneValue, Table) {
  struct Case {
    json tones;
    std::optional<std::string> tone;
  };
  // Padding and letter case are ignored. An unrecognised string still yields Casual, while a
  // missing key, a number or settings that are not an object yield nullopt.
  const std::vector<Case> cases = {
      {{{"email", " Professional "}}, "Formal"},
      {{{"email", "strict"}}, "Formal"},
      {{{"email", "BALANCED"}}, "Casual"},
      {{{"email", "casual"}}, "Casual"},
      {{{"email", "very_informal"}}, "Informal"},
      {{{"email", "Very Informal"}}, "Informal"},
      {{{"email", "informal"}}, "Informal"},
      {{{"email", ""}}, "Casual"},
      {{{"email", "shouty"}}, "Casual"},
      {{{"email", 5}}, std::nullopt},
      {{{"messaging", "Formal"}}, std::nullopt},
      {json("Formal"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tones.dump());
    EXPECT_EQ(tone_value(c.tones, "email"), c.tone);
  }
}

TEST(ToneForApp, Table) {
  struct Case {
    std::optional<json> tones;
    std::string identity;
    std::string tone;
  };
  // Email is matched before messaging, so maildiscord is Formal. The title counts after Google
  // Chrome but not after Text Editor, so a Gmail draft there stays Casual.
  const std::vector<Case> cases = {
      {std::nullopt, "Gmail | Inbox", "Casual"},
      {std::nullopt, "Discord | general", "Casual"},
      {kTones, "Google Chrome | Inbox - Gmail", "Formal"},
      {kTones, "Google Chrome | Project plan - Docs", "Casual"},
      {kTones, "Thunderbird Mail | Inbox", "Formal"},
      {kTones, "maildiscord", "Formal"},
      {kTones, "Discord | general", "Informal"},
      {kTones, "  TELEGRAM  ", "Informal"},
      {kTones, "Knowledge Base | Gmail", "Formal"},
      {kTones, "Text Editor | Gmail draft", "Casual"},
      {kTones, "unknown", "Casual"},
      {kTones, "Talvenor (work app) | Talvenor", "Casual"},
      {json{{"email", 5}}, "Gmail", "Casual"},
      {json("Formal"), "Gmail", "Casual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    EXPECT_EQ(tone_for_app(c.tones, c.identity), c.tone);
  }
}

TEST(ForegroundIdentityText, Table) {
  struct Case {
    std::optional<ForegroundWindow> window;
    std::string identity;
  };
  // An empty title drops the separator, but an empty application name keeps it. The program's own
  // window gets a fixed name, and its application name fills in for an empty title.
  const std::vector<Case> cases = {
      {std::nullopt, "unknown"},
      {window("  ", " "), "unknown"},
      {window(" Discord ", " general "), "Discord | general"},
      {window("gedit", ""), "gedit"},
      {window("", "Untitled"), " | Untitled"},
      {window("talvenor", "Settings", true), "Talvenor (work app) | Settings"},
      {window("talvenor", "", true), "Talvenor (work app) | talvenor"},
      // The window class names the application, as everywhere else in the program (an interpreter or a
      // sandbox wrapper runs many applications).
      {window("python3", "general", false, "Discord"), "Discord | general"},
      {window("bwrap", "", false, " Telegram "), "Telegram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    FakeForeground fg;
    fg.window = c.window;
    EXPECT_EQ(foreground_identity_text(fg), c.identity);
  }
}

TEST(AppToneForForeground, Table) {
  struct Case {
    std::optional<ForegroundWindow> window;
    std::optional<json> tones;
    bool formal;
  };
  // Casual counts as true: Discord without tones is Casual in the table above. With no window the
  // workApps entry applies, so informal gives false.
  const std::vector<Case> cases = {
      {window("Discord", "general"), kTones, false},
      {window("Discord", "general"), std::nullopt, true},
      {window("Thunderbird", "Inbox"), kTones, true},
      {std::nullopt, json{{"workApps", "informal"}}, false},
      {window("talvenor", "Discord", true), kTones, true},
      {window("electron", "general", false, "discord"), kTones, false},
  };
  for (const auto& c : cases) {
    FakeForeground fg;
    fg.window = c.window;
    EXPECT_EQ(app_tone_for_foreground(fg, c.tones), c.formal);
  }
}

TEST(AppToneForForeground, ReadsTheInstalledSettings) {
  FakeForeground fg;
  fg.window = window("Discord", "general");
  // Without a source the result is that of absent tones, so earlier tests must leave none
  // installed.
  EXPECT_TRUE(app_tone_for_foreground(fg));
  set_dictation_settings_source([] { return DictationSettings{kTones, false}; });
  EXPECT_FALSE(app_tone_for_foreground(fg));
  // The source outlives this test; left in place, it would feed kTones to later one-argument
  // calls.
  set_dictation_settings_source({});
}

}  // namespace
}  // namespace talvenor
