/*
 * Checks how a foreground window becomes one identity string of the form "application | title".
 * One test feeds hand-built windows straight to app_identity_of; the other goes through
 * foreground_app_identity, which asks the source installed for the whole process. That source
 * outlives a test, so the second test starts and ends by installing null.
 */
#include <gtest/gtest.h>

#include "fakes/fake_keyboard.h"
#include "context/foreground_identity.h"

namespace talvenor {
namespace {

ForegroundWindow window(std::string app, std::string title, std::string cls = "") {
  ForegroundWindow w;
  w.app_name = std::move(app);
  w.title = std::move(title);
  w.window_class = std::move(cls);
  return w;
}

TEST(AppIdentity, TheFourForms) {
  struct Case {
    // nullopt stands for no window at all, which must read the same as a window whose names are
    // blank.
    std::optional<ForegroundWindow> w;
    const char* identity;
  } cases[] = {
      {std::nullopt, "unknown"},
      {window("", ""), "unknown"},
      {window("  ", " \t"), "unknown"},
      {window("gedit", ""), "gedit"},
      {window(" gedit ", "  notes.txt - gedit "), "gedit | notes.txt - gedit"},
      {window("", "Untitled"), " | Untitled"},
      // The window class names the application when it is set (the executable may be an interpreter).
      {window("python3.11", "Target", "Typing-target"), "Typing-target | Target"},
      {window("thunderbird", "Inbox - Mozilla Thunderbird", "thunderbird"), "thunderbird | Inbox - Mozilla Thunderbird"},
      // Our own window.
      {window("talvenor", "Scratchpad", "Talvenor"), "Talvenor (work app) | Scratchpad"},
      {window("talvenor", "", "Talvenor"), "Talvenor (work app) | Talvenor"},
      {window("firefox-esr", "TALVENOR docs - Mozilla Firefox"), "Talvenor (work app) | TALVENOR docs - Mozilla Firefox"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_identity_of(c.w), c.identity) << c.identity;
}

TEST(AppIdentity, ReadsTheInstalledSource) {
  install_foreground_source(nullptr);
  EXPECT_EQ(foreground_app_identity(), "unknown");
  auto fake = std::make_shared<testing::FakeForeground>();
  install_foreground_source(fake);
  EXPECT_EQ(foreground_app_identity(), "unknown");
  // The fake is changed after it was installed, so the new answer shows that the source is asked
  // again and the earlier result is not kept.
  fake->window = window("gedit", "a.txt");
  EXPECT_EQ(foreground_app_identity(), "gedit | a.txt");
  install_foreground_source(nullptr);
}

}  // namespace
}  // namespace talvenor
