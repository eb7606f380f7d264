#include "core/xdg_files.h"

#include <cstdlib>

#include <fmt/format.h>

#include "settings/file_store.h"

namespace talvenor {
namespace fs = std::filesystem;

namespace {

Result<fs::path> xdg_home(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail("could not determine the home directory");
  return fs::path(home) / fallback;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool is_group_header(std::string_view line) {
  line = trim(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// The key of a "Key=Value" line, trimmed; empty for comments and other lines.
std::string_view line_key(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#') return {};
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  return trim(t.substr(0, eq));
}

std::string_view line_value(std::string_view line) {
  size_t eq = line.find('=');
  return trim(line.substr(eq + 1));
}

}  // namespace

Result<fs::path> xdg_config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> xdg_data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("could not read the executable path: {}", ec.message()));
  return p;
}

std::string unescape_desktop_string(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      switch (c) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += c; break;
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string escape_desktop_string(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '.' || c == '-' || c == '_' || c == '+' || c == ',' || c == ':' || c == '@';
    if (!ok) plain = false;
  }
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  for (auto& line : split_lines(text)) {
    if (is_group_header(line)) {
      in_group = trim(line) == "[Desktop Entry]";
      continue;
    }
    if (in_group && line_key(line) == key) return unescape_desktop_string(line_value(line));
  }
  return std::nullopt;
}

std::string set_desktop_entry_values(std::string_view text,
                                     const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> lines = split_lines(text);
  std::vector<bool> done(values.size(), false);
  bool in_group = false;
  long group_end = -1;  // index after the last line of the group
  bool found_group = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_group_header(lines[i])) {
      if (in_group) group_end = static_cast<long>(i);
      in_group = trim(lines[i]) == "[Desktop Entry]";
      if (in_group) found_group = true;
      continue;
    }
    if (!in_group) continue;
    auto k = line_key(lines[i]);
    for (size_t j = 0; j < values.size(); ++j)
      if (k == values[j].first) {
        lines[i] = values[j].first + "=" + escape_desktop_string(values[j].second);
        done[j] = true;
      }
  }
  if (in_group) group_end = static_cast<long>(lines.size());
  std::vector<std::string> missing;
  for (size_t j = 0; j < values.size(); ++j)
    if (!done[j]) missing.push_back(values[j].first + "=" + escape_desktop_string(values[j].second));
  if (!found_group) {
    lines.insert(lines.begin(), "[Desktop Entry]");
    lines.insert(lines.begin() + 1, missing.begin(), missing.end());
  } else {
    // Append after the group's last non-blank line.
    long at = group_end;
    while (at > 0 && trim(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + at, missing.begin(), missing.end());
  }
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

Result<void> write_xdg_file(const fs::path& path, std::string_view content) {
  if (auto d = ensure_private_dir(path.parent_path()); !d) return d;
  return write_file_whole(path, content);
}

Result<std::string> read_xdg_file(const fs::path& path) {
  auto r = read_text_file(path);
  if (!r) return fail(r.error());
  if (!r.value()) return fail(fmt::format("{} does not exist", path.string()));
  return std::move(*r.value());
}

}  // namespace talvenor
