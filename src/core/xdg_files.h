#pragma once
// Desktop entries (freedesktop .desktop files) and whole-file writes for the files Talvenor keeps in
// the user's XDG folders: the application entry (deep links, notification identity) and the autostart
// entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace talvenor {

// The name of our desktop entries, without ".desktop".
inline constexpr const char* kDesktopEntryName = "talvenor";

// $XDG_CONFIG_HOME / $XDG_DATA_HOME (absolute values only), else ~/.config / ~/.local/share.
Result<std::filesystem::path> xdg_config_home();
Result<std::filesystem::path> xdg_data_home();
// The running executable's path.
Result<std::filesystem::path> current_executable();

// The value of `key` in the "[Desktop Entry]" group with the string escapes (\s \n \t \r \\) undone;
// nullopt when the group or key is missing.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);
// Sets the keys in the "[Desktop Entry]" group (replacing them where present, else appending them to
// the group; the group is created when missing). Every other line stays as it was.
std::string set_desktop_entry_values(std::string_view text,
                                     const std::vector<std::pair<std::string, std::string>>& values);
std::string escape_desktop_string(std::string_view value);
std::string unescape_desktop_string(std::string_view value);
// One argument of an Exec line, quoted when it holds anything but plain path characters.
std::string quote_exec_argument(std::string_view arg);

// Writes the file whole (temporary file, fsync, rename; mode 0600), creating missing directories 0700.
Result<void> write_xdg_file(const std::filesystem::path& path, std::string_view content);
// Writes a file that other programs own or share (mimeapps.list, another program's autostart entry) in its
// own form: through a symbolic link to the file it names, and with that file's mode. The file is written
// whole beside the file it replaces and renamed over it; a file with further hard links is written in place
// so that they all keep it. A new file gets the mode the user's umask gives.
Result<void> write_shared_xdg_file(const std::filesystem::path& path, std::string_view content);
// The file's text; a missing file is a failure too.
Result<std::string> read_xdg_file(const std::filesystem::path& path);

}  // namespace talvenor
