#pragma once
// Launch at log-on through the XDG autostart folder ($XDG_CONFIG_HOME/autostart): our entry
// "talvenor.desktop" starts the executable at log-on; an entry marked `Hidden=true` or
// `X-GNOME-Autostart-enabled=false` is one the user switched off.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvenor {

struct AutostartPaths {
  std::filesystem::path dir;  // the autostart folder
  std::filesystem::path exe;  // the running executable
};
// $XDG_CONFIG_HOME/autostart and the running executable.
Result<AutostartPaths> autostart_paths();

// Trimmed, then double quotes stripped from both ends. Paths are compared as they are (case-sensitive).
std::string normalize_launch_path(std::string_view text);
// True when the command starts the executable: equal to its canonical path or one ends with the other;
// when the executable cannot be resolved, when the command contains "talvenor". An empty command never
// matches.
bool launch_command_matches(std::string_view command, const std::filesystem::path& exe);
// The enabled/disabled mark of an entry's text: off when Hidden=true or X-GNOME-Autostart-enabled=false.
bool autostart_entry_enabled(std::string_view entry_text);

// The first entry (in name order) whose Exec starts the executable decides: its mark. None: false.
Result<bool> get_launch_on_startup(const AutostartPaths& paths);
// On: writes our entry, then marks every matching entry enabled. Off: removes our entry.
Result<void> set_launch_on_startup(const AutostartPaths& paths, bool enabled);

}  // namespace talvenor
