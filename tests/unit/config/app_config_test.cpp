/*
 * Pins the fixed configuration of the application: its windows, identity, content security policy,
 * version parsing, command access and data folders. Most tests build the context or the access
 * list afresh and compare it with literal values, so a deliberate change of configuration has to
 * be made here too. The data folder tests work through environment variables, which belong to the
 * whole process, and their fixture saves and restores these around the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/app_config.h"
#include "config/capability.h"
#include "lib/app_paths.h"

namespace talvenor {
namespace {

TEST(AppConfig, WindowsAndIdentity) {
  AppContext ctx = build_app_context(nullptr);
  EXPECT_EQ(ctx.package.version.to_string(), "1.0.0");
  EXPECT_EQ(ctx.identifier, "Talvenor");
  ASSERT_EQ(ctx.windows.size(), 2u);
  const WindowConfig& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.width, 864);
  EXPECT_EQ(main.height, 540);
  EXPECT_EQ(main.min_width, 864);
  EXPECT_EQ(main.min_height, 540);
  EXPECT_TRUE(main.decorations && main.resizable && !main.devtools);
  EXPECT_FALSE(main.visible) << "built hidden, shown once its page has drawn";
  const WindowConfig* ov = ctx.window("overlay");
  // The lookup by label returns a pointer, so it is checked before the lines below use it.
  ASSERT_NE(ov, nullptr);
  EXPECT_EQ(ov->url, "overlay.html");
  EXPECT_EQ(ov->width, 456);
  EXPECT_EQ(ov->height, 804);
  EXPECT_TRUE(ov->transparent && ov->always_on_top && ov->skip_taskbar);
  EXPECT_FALSE(ov->visible || ov->decorations || ov->resizable || ov->devtools);
  EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"talvenor"});
  EXPECT_EQ(ctx.plugins["deep-link"], nlohmann::json::parse(R"({"desktop":{"schemes":["talvenor"]}})"));
  // At four bytes a pixel this is 1024 pixels, the size of a 32 by 32 icon.
  EXPECT_EQ(ctx.default_icon_rgba.size(), 4096u);
}

TEST(AppConfig, SecurityPolicyDirectivesInOrder) {
  AppContext ctx = build_app_context(nullptr);
  std::vector<std::string> names;
  std::string csp = ctx.csp;
  // Cuts the policy at each "; " and keeps the text before the first space, the directive's name.
  // The last directive has no separator after it, so its end is npos and the loop leaves through
  // the break.
  for (size_t start = 0; start < csp.size();) {
    size_t end = csp.find("; ", start);
    std::string d = csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(d.substr(0, d.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "script-src", "frame-src", "img-src",
                                             "style-src", "font-src"}));
  EXPECT_NE(csp.find("connect-src 'self' ipc:"), std::string::npos);
  EXPECT_NE(csp.find("http://127.0.0.1:*"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data: https:"), std::string::npos);
  // The hash must land at the end of the script-src sources and not at the end of the policy,
  // where it would belong to font-src.
  std::string with = csp_with_hashes(ctx, {"'sha256-abc='"});
  EXPECT_NE(with.find("script-src 'self' 'unsafe-inline' 'unsafe-eval' https://challenges.cloudflare.com 'sha256-abc='"),
            std::string::npos);
}

TEST(SemVer, ParsesAndPrints) {
  // A null out marks a text that must be refused: too few or too many parts, a leading zero, an
  // empty pre-release or letters for numbers. The others must print exactly as they were read.
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {{"1.0.0", "1.0.0"}, {"2.10.3-beta.1+build.7", "2.10.3-beta.1+build.7"}, {"1.0", nullptr},
               {"01.0.0", nullptr}, {"1.0.0-", nullptr}, {"a.b.c", nullptr}, {"1.0.0.0", nullptr}};
  for (const auto& c : cases) {
    auto v = parse_semver(c.in);
    if (!c.out) {
      EXPECT_FALSE(v) << c.in;
    } else {
      ASSERT_TRUE(v) << c.in;
      EXPECT_EQ(v->to_string(), c.out);
    }
  }
}

TEST(Capability, AccessRule) {
  CommandAccessList list = build_command_access_list();
  // The exact count catches a command that enters or leaves the list unnoticed; change it together
  // with the list.
  EXPECT_EQ(list.allowed.size(), 119u);
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "overlay", true, true},
      {"plugin:event|emit_to", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|show", "overlay", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:window|is_visible", "Main", true, false},
      {"plugin:window|is_visible", "google-oauth", false, false},
      {"plugin:app|fetch_data_store_identifiers", "main", true, false},
      {"save_user_settings", "main", true, true},
      {"save_user_settings", "overlay", true, true},
      {"save_user_settings", "google-oauth", false, false},
      {"get_app_version", "main", false, false},
  };
  // The name, the window label and the origin must all fit. Labels are case-sensitive, so "Main"
  // is refused, and a page that is not local is refused even in the main window.
  for (const auto& c : cases)
    EXPECT_EQ(command_allowed(list, c.name, c.window, c.local), c.allowed) << c.name << " from " << c.window;
}

TEST(Capability, OpenerScope) {
  CommandAccessList list = build_command_access_list();
  for (const char* ok : {"https://example.com/terms", "http://x", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(opener_url_allowed(list, ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", "talvenor://x"})
    EXPECT_FALSE(opener_url_allowed(list, no)) << no;
}

// Records three environment variables before the test and puts them back after it, so later tests
// in this process see the values they started with.
class DataLocations : public ::testing::Test {
 protected:
  void SetUp() override {
    save("XDG_DATA_HOME");
    save("XDG_STATE_HOME");
    save("HOME");
  }
  void TearDown() override {
    // A variable that was unset must be removed again; setting it to an empty string would be a
    // different state.
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  void save(const char* k) {
    // The value is copied into a string at once, because a later setenv may make the pointer from
    // getenv invalid.
    const char* v = std::getenv(k);
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataLocations, FollowTheXdgVariablesWithDefaults) {
  setenv("HOME", "/home/u", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(app_data_dir().value(), "/data/Talvenor");
  EXPECT_EQ(local_app_data_dir().value(), "/state/Talvenor");
  EXPECT_EQ(app_data_file("release-info.json").value(), "/data/Talvenor/release-info.json");
  // Without the variable the data folder falls back to .local/share below HOME.
  unsetenv("XDG_DATA_HOME");
  setenv("XDG_STATE_HOME", "relative/dir", 1);  // relative values are ignored
  EXPECT_EQ(app_data_dir().value(), "/home/u/.local/share/Talvenor");
  EXPECT_EQ(local_app_data_dir().value(), "/home/u/.local/state/Talvenor");
  // XDG_DATA_HOME is already unset, so removing HOME too leaves nothing to build a path from, and
  // both functions must report an error.
  unsetenv("HOME");
  unsetenv("XDG_STATE_HOME");
  EXPECT_FALSE(app_data_dir().ok());
  EXPECT_FALSE(app_data_file("x").ok());
}

}  // namespace
}  // namespace talvenor
