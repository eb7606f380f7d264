/*
 * Switches start at log-on on and off by editing .desktop entries in one folder, and answers
 * whether it is on. Both directions use the same test for which entries count: the Exec value is
 * taken out, unquoted and compared with the running executable, so an entry under another file
 * name can count too. Nothing is cached; each call lists the folder and reads the files again.
 * Switching off touches only the entry under our own file name.
 */
#include "core/launch_on_startup.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/xdg_files.h"

namespace talvenor {
namespace fs = std::filesystem;

namespace {

std::string entry_file_name() { return std::string(kDesktopEntryName) + ".desktop"; }

// Built from empty text rather than from the file on disk, so marks and extra keys of an earlier
// entry do not carry over.
std::string our_entry(const fs::path& exe) {
  return set_desktop_entry_values("", {{"Type", "Application"},
                                       {"Name", "Talvenor"},
                                       {"Exec", quote_exec_argument(exe.string())},
                                       {"Terminal", "false"},
                                       {"X-GNOME-Autostart-enabled", "true"}});
}

// The Exec command of an entry as a single text: the whole value, Exec quoting undone for a value that
// is one quoted argument.
std::optional<std::string> entry_command(std::string_view text) {
  auto exec = desktop_entry_value(text, "Exec");
  if (!exec) return std::nullopt;
  std::string v = *exec;
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string inner;
    bool closed_early = false;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // The bound keeps a backslash just before the closing quote from taking that quote as its
      // escaped character; such a backslash is copied as it is.
      if (v[i] == '\\' && i + 2 < v.size()) {
        inner += v[++i];
      } else if (v[i] == '"') {
        closed_early = true;  // a quoted path followed by more: keep the text as it is
        break;
      } else {
        inner += v[i];
      }
    }
    if (!closed_early) return inner;
  }
  // A value such as "/a" --x "b" also starts and ends with a quote, but its first argument closes
  // early, so it is returned whole, quotes included.
  return v;
}

// The .desktop files of the folder in name order; a missing folder has none.
Result<std::vector<fs::path>> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("could not read {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("could not read {}: {}", dir.string(), ec.message()));
    if (it->path().extension() == ".desktop") out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the entry that decides in get_launch_on_startup
  // the same on each call.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<AutostartPaths> autostart_paths() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  auto cfg = xdg_config_home();
  if (!cfg) return fail(cfg.error());
  return AutostartPaths{cfg.value() / "autostart", exe.value()};
}

std::string normalize_launch_path(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

bool launch_command_matches(std::string_view command, const fs::path& exe) {
  std::string a = normalize_launch_path(command);
  // Every string ends with the empty string, so without this test an empty command would match
  // below.
  if (a.empty()) return false;
  std::error_code ec;
  fs::path canonical = fs::canonical(exe, ec);
  if (ec) return a.find("talvenor") != std::string::npos;
  std::string b = normalize_launch_path(canonical.string());
  // The suffix tests let a bare "talvenor" match "/usr/bin/talvenor". A command with arguments
  // after the path does not match.
  return a == b || a.ends_with(b) || b.ends_with(a);
}

bool autostart_entry_enabled(std::string_view text) {
  auto hidden = desktop_entry_value(text, "Hidden");
  if (hidden && *hidden == "true") return false;
  auto gnome = desktop_entry_value(text, "X-GNOME-Autostart-enabled");
  if (gnome && *gnome == "false") return false;
  return true;
}

Result<bool> get_launch_on_startup(const AutostartPaths& paths) {
  auto files = entries(paths.dir);
  if (!files) return fail(files.error());
  for (auto& f : files.value()) {
    auto text = read_xdg_file(f);
    // An unreadable entry is passed over, so one bad file does not fail the query.
    if (!text) continue;
    auto cmd = entry_command(text.value());
    if (!cmd || !launch_command_matches(*cmd, paths.exe)) continue;
    return autostart_entry_enabled(text.value());
  }
  return false;
}

Result<void> set_launch_on_startup(const AutostartPaths& paths, bool enabled) {
  fs::path ours = paths.dir / entry_file_name();
  if (!enabled) {
    std::error_code ec;
    // Removing a file that does not exist is no error, so switching off twice succeeds.
    fs::remove(ours, ec);
    if (ec) return fail(fmt::format("could not remove {}: {}", ours.string(), ec.message()));
    return {};
  }
  auto wrote = write_xdg_file(ours, our_entry(paths.exe));
  if (!wrote) return wrote;
  auto files = entries(paths.dir);
  // Our entry is already written, so a folder that cannot be listed still counts as success.
  if (!files) return {};
  for (auto& f : files.value()) {
    auto text = read_xdg_file(f);
    if (!text) continue;
    auto cmd = entry_command(text.value());
    if (!cmd || !launch_command_matches(*cmd, paths.exe)) continue;
    if (autostart_entry_enabled(text.value())) continue;
    // Another program's entry (or the user's own) keeps its form: a link stays a link, its mode stays.
    auto marked = write_shared_xdg_file(
        f, set_desktop_entry_values(text.value(), {{"Hidden", "false"}, {"X-GNOME-Autostart-enabled", "true"}}));
    // Stops at the first failure; our entry and the marks already written stay.
    if (!marked) return marked;
  }
  return {};
}

}  // namespace talvenor
