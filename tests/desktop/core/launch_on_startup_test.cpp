// Launch at log-on in the private desktop's own XDG config folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/launch_on_startup.h"
#include "core/xdg_files.h"

namespace talvenor {
namespace {

// One autostart entry is carried through on, hidden, on again and off, so each step depends on the
// file the step before it left.
TEST(DesktopLaunchOnStartup, SwitchingOnWritesTheEntryAndADisabledMarkReadsOff) {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  // An unset or relative value ends the test here, before anything is written to an autostart
  // folder.
  ASSERT_TRUE(cfg && std::string(cfg).starts_with("/")) << "run inside the private test desktop";
  auto paths = autostart_paths();
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths.value().dir, std::filesystem::path(cfg) / "autostart");
  ASSERT_TRUE(set_launch_on_startup(paths.value(), true).ok());
  auto file = paths.value().dir / "talvenor.desktop";
  auto text = read_xdg_file(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(desktop_entry_value(text.value(), "Type"), "Application");
  EXPECT_TRUE(get_launch_on_startup(paths.value()).value());

  // The user switches it off in the session's start-up settings.
  ASSERT_TRUE(write_xdg_file(file, set_desktop_entry_values(text.value(), {{"Hidden", "true"}})).ok());
  // The file still exists at this point, so the state has to come from its content and not from
  // its presence alone.
  EXPECT_FALSE(get_launch_on_startup(paths.value()).value());
  // Switching on must also override the Hidden mark in an entry that is already there.
  ASSERT_TRUE(set_launch_on_startup(paths.value(), true).ok());
  EXPECT_TRUE(get_launch_on_startup(paths.value()).value());
  // Switching off deletes the entry, and a missing file then reads as off, not as an error.
  ASSERT_TRUE(set_launch_on_startup(paths.value(), false).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(get_launch_on_startup(paths.value()).value());
}

}  // namespace
}  // namespace talvenor
