/*
 * Checks what a desktop notification sends to the server and how the app registers itself with the
 * desktop. A fake notifier is installed as the process-wide one, so a test sets its capabilities
 * or refusal, calls the public function and reads back the recorded notes. The desktop entry and
 * the MIME defaults are checked both as pure text and as real files, with the XDG variables
 * pointed into a temporary folder for the length of a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/notifications.h"
#include "core/xdg_files.h"
#include "fakes/fake_notifier.h"

namespace talvenor {
namespace {

using testing::FakeNotifier;

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep the desktop entry the call writes inside the test's own folder.
    char tmpl[] = "/tmp/talvenor-notify-XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why the template is a writable array
    // and not a literal.
    dir = mkdtemp(tmpl);
    // The empty string stands for "not set", and the XDG rules treat both alike. TearDown relies
    // on this to choose between unsetting and restoring.
    old_data = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    install_notifier(notes);
  }
  void TearDown() override {
    // The notifier is process-wide, so it is taken out here to keep this fixture's fake from
    // serving later tests.
    install_notifier(nullptr);
    if (old_data.empty()) unsetenv("XDG_DATA_HOME"); else setenv("XDG_DATA_HOME", old_data.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, old_data;
  std::shared_ptr<FakeNotifier> notes = std::make_shared<FakeNotifier>();
};

TEST_F(NotificationTest, BodyIsEscapedForServersWithMarkupOnly) {
  notes->caps = {"body", "body-markup"};
  ASSERT_TRUE(show_app_notification("A <b>", "x <&> y").ok());
  // Capabilities change between two calls on the same notifier, so the choice to escape is made
  // for each notification and not once at install time.
  notes->caps = {"body"};
  ASSERT_TRUE(show_app_notification("A", "x <&> y").ok());
  auto shown = notes->notes();
  ASSERT_EQ(shown.size(), 2u);
  // The ampersand must be replaced first; otherwise the one in a fresh "&lt;" would itself be
  // escaped into "&amp;lt;".
  EXPECT_EQ(shown[0].body, "x &lt;&amp;&gt; y");
  EXPECT_EQ(shown[0].summary, "A <b>");  // summaries are never markup
  EXPECT_EQ(shown[1].body, "x <&> y");
  EXPECT_EQ(shown[0].app_name, "Talvenor");
  EXPECT_EQ(shown[0].desktop_entry, "talvenor");
  EXPECT_TRUE(shown[0].persistent);
  // The identity exists after the call.
  EXPECT_TRUE(std::filesystem::exists(dir + "/applications/talvenor.desktop"));
}

TEST_F(NotificationTest, RefusalComesBackWithTheServersText) {
  notes->refuse = "org.freedesktop.DBus.Error.ServiceUnknown: no server";
  auto r = show_app_notification("Talvenor", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "org.freedesktop.DBus.Error.ServiceUnknown: no server");
  // With no notifier at all the call also reports failure instead of crashing.
  install_notifier(nullptr);
  EXPECT_FALSE(show_app_notification("Talvenor", "b").ok());
}

TEST(DeepLinks, DesktopEntryAndDefaultHandler) {
  std::string text = app_desktop_entry_text("/opt/talvenor/talvenor");
  EXPECT_EQ(desktop_entry_value(text, "MimeType"), "x-scheme-handler/talvenor;");
  // %u is the desktop entry field for a single URL; it is how a clicked link reaches the program
  // as an argument.
  EXPECT_EQ(desktop_entry_value(text, "Exec"), "/opt/talvenor/talvenor %u");
  EXPECT_EQ(desktop_entry_value(text, "Name"), "Talvenor");

  EXPECT_EQ(mimeapps_with_default("", "x-scheme-handler/talvenor", "talvenor.desktop"),
            "[Default Applications]\nx-scheme-handler/talvenor=talvenor.desktop;\n");
  std::string existing =
      "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\nx-scheme-handler/talvenor=old.desktop;\n"
      "text/html=b.desktop;\n";
  // The old handler is replaced on its own line, so the neighbouring entry, the other section and
  // the order of lines survive.
  EXPECT_EQ(mimeapps_with_default(existing, "x-scheme-handler/talvenor", "talvenor.desktop"),
            "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/talvenor=talvenor.desktop;\ntext/html=b.desktop;\n");
}

TEST_F(NotificationTest, TheDefaultHandlerGoesIntoALinkedListWithoutChangingItsForm) {
  namespace fs = std::filesystem;
  const std::string old_config = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  const fs::path config = fs::path(dir) / "config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const fs::path dotfile = fs::path(dir) / "dotfiles" / "mimeapps.list";
  fs::create_directories(dotfile.parent_path());
  fs::create_directories(config);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // registration reads it.
  std::ofstream(dotfile) << "[Default Applications]\ntext/html=b.desktop;\n";
  fs::permissions(dotfile, fs::perms(0644));
  fs::create_symlink(dotfile, config / "mimeapps.list");
  auto r = register_deep_link_schemes();
  // The variable goes back before the first ASSERT, because a failing ASSERT leaves the function
  // and would leave later tests with the wrong folder.
  if (old_config.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  // Renaming a new file over this path would replace the link itself; the update has to land in
  // the file the link points to.
  EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
  EXPECT_EQ(read_xdg_file(dotfile).value(),
            "[Default Applications]\ntext/html=b.desktop;\nx-scheme-handler/talvenor=talvenor.desktop;\n");
  EXPECT_EQ(fs::status(dotfile).permissions() & fs::perms::all, fs::perms(0644));
}

}  // namespace
}  // namespace talvenor
