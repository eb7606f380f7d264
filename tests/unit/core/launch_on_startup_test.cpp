/*
 * Checks that launching at login is switched on and off through .desktop files in an autostart
 * folder, from the smallest helpers up to the IPC commands. Command matching and the enabled marks
 * are tested as tables; the fixture then runs setter and getter against a folder and an executable
 * of its own. An entry counts as the program's if its Exec matches the executable, whatever its
 * file name. The program's own entry is created and removed, while matching entries of others are
 * only edited and keep their link and mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/launch_on_startup.h"
#include "core/xdg_files.h"

namespace talvenor {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "talvenor-autostart-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the next call reads it.
  std::ofstream(p) << text;
}

// extra follows directly after Exec: plain keys join the same group, and a [Header] line in it
// opens another one.
std::string entry(const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\n" + extra;
}

TEST(LaunchOnStartup, NormalizesByTrimmingAndStrippingOuterQuotes) {
  EXPECT_EQ(normalize_launch_path("  \"/opt/Talvenor/talvenor\"  "), "/opt/Talvenor/talvenor");
  // Only the two ends are looked at: the leading quote goes, the one before --x stays inside. Such
  // a command can therefore not equal the path, which is why a quoted path with arguments fails to
  // match in the next test.
  EXPECT_EQ(normalize_launch_path("\"/opt/a b/talvenor\" --x"), "/opt/a b/talvenor\" --x");
  EXPECT_EQ(normalize_launch_path("/opt/A/B"), "/opt/A/B");  // case and slashes stay
  EXPECT_EQ(normalize_launch_path("\"\""), "");
}

TEST(LaunchOnStartup, MatchesTheExecutableQuotedOrAsATail) {
  TempDir dir;
  fs::path exe = dir.path() / "bin" / "talvenor";
  write(exe, "");
  fs::create_symlink(exe, dir.path() / "link");
  // The temporary folder may itself be reached through a link, so the expected path is resolved
  // first.
  const std::string full = fs::canonical(exe).string();
  struct Case {
    std::string command;
    bool matches;
  } cases[] = {
      {full, true},
      {"\"" + full + "\"", true},
      {"  " + full + " ", true},
      {"talvenor", true},           // a tail of the path
      {"bin/talvenor", true},
      {"\"" + full + "\" --minimized", false},
      {full + " --minimized", false},
      {"/opt/other/talvenor-helper", false},
      {"", false},
      {"\"\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_command_matches(c.command, exe), c.matches) << c.command;
  // The path through a link resolves to the same file.
  EXPECT_TRUE(launch_command_matches(full, dir.path() / "link"));
  // Case-sensitive.
  std::string upper = full;
  upper.back() = 'R';
  EXPECT_FALSE(launch_command_matches(upper, exe));
  // An executable that cannot be resolved: any command naming talvenor.
  EXPECT_TRUE(launch_command_matches("/usr/bin/talvenor --x", dir.path() / "gone"));
  // Without a resolvable path only the name talvenor is looked for, so arguments that would
  // otherwise spoil the match are accepted above.
  EXPECT_FALSE(launch_command_matches("/usr/bin/other", dir.path() / "gone"));
}

TEST(LaunchOnStartup, MarksOfAnEntry) {
  struct Case {
    std::string extra;
    bool enabled;
  } cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=false\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other Group]\nHidden=true\n", true},
  };
  // Either mark is enough to switch an entry off, Hidden=true or X-GNOME-Autostart-enabled=false,
  // and marks in another group do not count.
  for (const auto& c : cases) EXPECT_EQ(autostart_entry_enabled(entry("/x", c.extra)), c.enabled) << c.extra;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the folder name forces the Exec value to be quoted.
    exe = tmp.path() / "app dir" / "talvenor";
    write(exe, "");
    // Only the path is set; the folder is not created, so the getter and the setter also meet a
    // missing folder.
    paths = AutostartPaths{tmp.path() / "config" / "autostart", exe};
  }
  TempDir tmp;
  fs::path exe;
  AutostartPaths paths;
};

TEST_F(AutostartTest, OnWritesOurEntryAndOffRemovesIt) {
  EXPECT_FALSE(get_launch_on_startup(paths).value());  // no folder at all
  ASSERT_TRUE(set_launch_on_startup(paths, true).ok());
  fs::path ours = paths.dir / "talvenor.desktop";
  ASSERT_TRUE(fs::exists(ours));
  EXPECT_EQ(fs::status(ours).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto text = read_xdg_file(ours).value();
  EXPECT_EQ(desktop_entry_value(text, "Exec"), "\"" + exe.string() + "\"");
  EXPECT_TRUE(get_launch_on_startup(paths).value());
  ASSERT_TRUE(set_launch_on_startup(paths, false).ok());
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_FALSE(get_launch_on_startup(paths).value());
  EXPECT_TRUE(set_launch_on_startup(paths, false).ok());  // already off
}

TEST_F(AutostartTest, FirstMatchingEntryDecidesAndSwitchingOnMarksEveryMatch) {
  const std::string cmd = "\"" + fs::canonical(exe).string() + "\"";
  write(paths.dir / "a-other.desktop", entry("/usr/bin/other"));
  // This entry and the next start the same executable but are off through different marks;
  // switching on has to clear both.
  write(paths.dir / "b-mine.desktop", entry(cmd, "X-GNOME-Autostart-enabled=false\n"));
  write(paths.dir / "c-mine.desktop", entry(cmd, "Hidden=true\n"));
  write(paths.dir / "notes.txt", entry(cmd));
  EXPECT_FALSE(get_launch_on_startup(paths).value());  // b decides: switched off by the user
  ASSERT_TRUE(set_launch_on_startup(paths, true).ok());
  EXPECT_TRUE(get_launch_on_startup(paths).value());
  for (const char* name : {"b-mine.desktop", "c-mine.desktop"})
    EXPECT_TRUE(autostart_entry_enabled(read_xdg_file(paths.dir / name).value())) << name;
  EXPECT_EQ(read_xdg_file(paths.dir / "a-other.desktop").value(), entry("/usr/bin/other"));
  // Switching off leaves the other entries' marks as they are: b still starts us.
  ASSERT_TRUE(set_launch_on_startup(paths, false).ok());
  EXPECT_TRUE(get_launch_on_startup(paths).value());
}

TEST_F(AutostartTest, AnotherEntrySwitchedOnKeepsItsLinkAndItsMode) {
  const std::string cmd = "\"" + fs::canonical(exe).string() + "\"";
  fs::path dotfile = tmp.path() / "dotfiles" / "mine.desktop";
  write(dotfile, entry(cmd, "Hidden=true\n"));
  fs::permissions(dotfile, fs::perms(0644));
  fs::create_directories(paths.dir);
  // A relative link is resolved from its own folder, config/autostart, so two steps up lead to the
  // temporary root.
  fs::create_symlink("../../dotfiles/mine.desktop", paths.dir / "mine.desktop");
  ASSERT_TRUE(set_launch_on_startup(paths, true).ok());
  // Writing a new file and renaming it over this path would replace the link with a plain file and
  // leave the dotfile unchanged.
  EXPECT_TRUE(fs::is_symlink(paths.dir / "mine.desktop"));
  EXPECT_TRUE(autostart_entry_enabled(read_xdg_file(dotfile).value()));
  EXPECT_EQ(fs::status(dotfile).permissions() & fs::perms::all, fs::perms(0644));
}

TEST(SharedXdgFiles, AFileOfOthersKeepsItsForm) {
  TempDir tmp;
  const fs::path real = tmp.path() / "dotfiles" / "list";
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the path written; the file it names is `real` unless noted
  } cases[] = {
      {"a plain file keeps its mode", [&] { return real; }},
      {"a link stays a link to the same file",
       [&] {
         fs::create_symlink(real, tmp.path() / "link");
         return tmp.path() / "link";
       }},
      {"a link to a link", [&] {
         fs::create_symlink(real, tmp.path() / "inner");
         fs::create_symlink("inner", tmp.path() / "outer");
         return tmp.path() / "outer";
       }},
      {"a file with a second hard link is written in place", [&] {
         fs::create_hard_link(real, tmp.path() / "twin");
         return real;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Links from the case before would make create_symlink fail; remove simply returns false for a
    // name that does not exist.
    for (const char* leftover : {"link", "inner", "outer", "twin"}) fs::remove(tmp.path() / leftover);
    write(real, "old\n");
    fs::permissions(real, fs::perms(0640));
    // Made only now, because a hard link needs its target to exist.
    fs::path path = c.make();
    const bool linked = fs::is_symlink(path);
    ASSERT_TRUE(write_shared_xdg_file(path, "new\n").ok());
    EXPECT_EQ(read_xdg_file(real).value(), "new\n");
    EXPECT_EQ(fs::is_symlink(path), linked);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0640));
    // twin and real are the same file under two names; putting a new file in place of real would
    // leave the old text here.
    if (fs::exists(tmp.path() / "twin")) EXPECT_EQ(read_xdg_file(tmp.path() / "twin").value(), "new\n");
  }
  // A link to a file that does not exist yet: the file is made where the link points.
  fs::create_symlink(tmp.path() / "dotfiles" / "fresh", tmp.path() / "dangling");
  ASSERT_TRUE(write_shared_xdg_file(tmp.path() / "dangling", "x\n").ok());
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "dangling"));
  EXPECT_EQ(read_xdg_file(tmp.path() / "dotfiles" / "fresh").value(), "x\n");
}

TEST(DesktopEntries, EditsOnlyTheirOwnGroupAndEscapes) {
  std::string text = "# c\n[Desktop Entry]\nName=A\nHidden=true\n\n[Desktop Action x]\nHidden=true\n";
  // A key that exists is changed where it stands; a missing one goes after the group's last line,
  // before the blank line. The single backslash in the Exec value is doubled on writing and undone
  // by desktop_entry_value.
  std::string out = set_desktop_entry_values(text, {{"Hidden", "false"}, {"Exec", "a\\b"}});
  EXPECT_EQ(out, "# c\n[Desktop Entry]\nName=A\nHidden=false\nExec=a\\\\b\n\n[Desktop Action x]\nHidden=true\n");
  EXPECT_EQ(desktop_entry_value(out, "Exec"), "a\\b");
  EXPECT_EQ(desktop_entry_value(out, "Missing"), std::nullopt);
  EXPECT_EQ(set_desktop_entry_values("", {{"A", "1"}}), "[Desktop Entry]\nA=1\n");
  EXPECT_EQ(quote_exec_argument("/usr/bin/talvenor"), "/usr/bin/talvenor");
  // The space calls for quotes, and inside them $ and " get a backslash; the plain path above
  // stays unquoted.
  EXPECT_EQ(quote_exec_argument("/opt/a b/$x\"y"), "\"/opt/a b/\\$x\\\"y\"");
}

}  // namespace
}  // namespace talvenor

#include "commands/dispatcher.h"
#include "fakes/fake_app.h"

namespace talvenor {
namespace {

TEST(LaunchOnStartupCommands, SwitchOnAndOffThroughTheCommands) {
  TempDir tmp;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  // Set before any command runs: the calls name no folder, so without this they would work on the
  // user's own autostart entries.
  setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  testing::FakeApp app;
  auto call = [&](const std::string& name, json args) {
    std::optional<Reply> out;
    CommandCall c{name, std::move(args), false, &app, "main", [&out](Reply r) { out = std::move(r); }};
    EXPECT_TRUE(dispatch_ipc_command(c));
    // The reply callback has to have run before the dispatch returns, since out is read here at
    // once.
    return *out;
  };
  EXPECT_EQ(call("get_launch_on_startup", json::object()).value, false);
  EXPECT_TRUE(call("set_launch_on_startup", {{"enabled", true}}).value.is_null());
  EXPECT_TRUE(fs::exists(tmp.path() / "autostart" / "talvenor.desktop"));
  EXPECT_EQ(call("get_launch_on_startup", json::object()).value, true);
  // A call without enabled is refused instead of being given a default.
  EXPECT_EQ(call("set_launch_on_startup", json::object()).kind, Reply::Kind::Failure);
  EXPECT_TRUE(call("set_launch_on_startup", {{"enabled", false}}).value.is_null());
  EXPECT_EQ(call("get_launch_on_startup", json::object()).value, false);
  if (saved.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace talvenor
