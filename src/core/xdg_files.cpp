/*
 * Finds the user's XDG folders, edits desktop entry text and writes the results to disk. The text
 * functions work on lines: a group header switches the current group, and keys count only inside
 * "[Desktop Entry]". Values are unescaped on reading and escaped on writing, so callers handle
 * plain text. Two writers exist: one for private files, and one that keeps the links and mode of
 * files shared with other programs. Failures come back as a Result with a text.
 */
#include "core/xdg_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "settings/file_store.h"

namespace talvenor {
namespace fs = std::filesystem;

namespace {

// A relative or empty variable counts as unset. HOME must be absolute too, or the lookup fails
// rather than yield a path that depends on the working directory.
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

// Lines are copies, so the caller may replace them. A final newline adds no empty line: "a\n\nb\n"
// gives "a", "" and "b". A '\r' stays on its line, and trim drops it when keys and values are
// read.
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

// Needs a line with an '=', which a non-empty line_key has shown. Only the first one splits, so
// "Exec=app --x=1" gives "app --x=1".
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

// An unknown escape keeps its backslash, so "\;" comes through unchanged, as does a lone backslash
// at the end.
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

// Line breaks must be escaped, because a raw one would split the value into two lines of the
// entry.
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

// An empty argument becomes a pair of quotes, otherwise it would vanish from the command line. The
// text a$b becomes "a\$b" with its quotes; this is Exec quoting only, and set_desktop_entry_values
// then doubles the backslash as string escaping.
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
    // The first match wins. Keys are compared whole, so asking for "Name" passes over "Name[de]".
    if (in_group && line_key(line) == key) return unescape_desktop_string(line_value(line));
  }
  return std::nullopt;
}

std::string set_desktop_entry_values(std::string_view text,
                                     const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> lines = split_lines(text);
  // Marks the values that replaced a line; the rest are added to the group afterwards.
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
    // A key that occurs several times in the group gets the new value at each place, so no old one
    // is left behind.
    for (size_t j = 0; j < values.size(); ++j)
      if (k == values[j].first) {
        lines[i] = values[j].first + "=" + escape_desktop_string(values[j].second);
        done[j] = true;
      }
  }
  // A group that runs to the end of the text has no following header to mark its end.
  if (in_group) group_end = static_cast<long>(lines.size());
  std::vector<std::string> missing;
  for (size_t j = 0; j < values.size(); ++j)
    if (!done[j]) missing.push_back(values[j].first + "=" + escape_desktop_string(values[j].second));
  // Without the group nothing can have matched, so all values go under a new header placed before
  // the existing text.
  if (!found_group) {
    lines.insert(lines.begin(), "[Desktop Entry]");
    lines.insert(lines.begin() + 1, missing.begin(), missing.end());
  } else {
    // Append after the group's last non-blank line.
    long at = group_end;
    while (at > 0 && trim(lines[at - 1]).empty()) --at;
    // For the lines "[Desktop Entry]", "Name=A", "" and "[X]", the group ends at index 3 and the
    // blank line moves the insertion point back to 2. New keys thus follow "Name=A", and the blank
    // line still separates the groups.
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

namespace {

// The file a path names once every symbolic link on its last component is followed (a link may name a file
// that does not exist yet).
Result<fs::path> final_target(fs::path path) {
  // The hop limit ends a loop of links that point at each other.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A path that does not exist is no link either, so the target of a dangling link is returned
    // and can then be created.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return fail(fmt::format("could not read the link {}: {}", path.string(), ec.message()));
    // A relative link counts from the folder that holds it: /a/b pointing to c/d leads to /a/c/d.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(fmt::format("too many levels of symbolic links at {}", path.string()));
}

}  // namespace

// Links are resolved first, because renaming over the link itself would replace it with a plain
// file.
Result<void> write_shared_xdg_file(const fs::path& path, std::string_view content) {
  auto target = final_target(path);
  if (!target) return fail(target.error());
  const fs::path& file = target.value();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(os_error_text(errno));
    // A new file: the folders it needs, and the mode the umask gives.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    // Mode 0 stands for a new file and skips the fchmod below; an existing file has type bits in
    // st_mode, so its value is not 0.
    st.st_mode = 0;
    st.st_nlink = 1;
  }
  // A rename would give this name a new inode and leave the other hard links with the old content.
  if (st.st_nlink > 1) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    auto w = write_fd_all(fd, content);
    // The file is opened without truncation and cut only after the write. If 60 bytes replace 100,
    // this removes the 40 old bytes left at the end.
    if (w && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) w = fail(os_error_text(errno));
    if (w && ::fsync(fd) != 0) w = fail(os_error_text(errno));
    ::close(fd);
    return w;
  }
  static std::atomic<unsigned> counter{0};
  // The temporary file sits in the target's folder because rename works only within one file
  // system. Process id and counter keep concurrent writers apart, and O_EXCL refuses a name
  // already in use.
  fs::path temp = file.parent_path() /
                  fmt::format(".{}.tmp-{}-{}", file.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  auto abandon = [&](std::string text) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  // The mode given to open is reduced by the umask, so the old file's permission bits are set
  // explicitly, before any content is written.
  if (st.st_mode != 0 && ::fchmod(fd, st.st_mode & 07777) != 0) return abandon(os_error_text(errno));
  if (auto w = write_fd_all(fd, content); !w) return abandon(w.error());
  // Data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon(os_error_text(errno));
  // The descriptor is not closed again after a failed close, hence no call to abandon. errno is
  // saved because unlink may change it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  // Syncing the folder makes the rename itself durable. The new content is already in place, so a
  // failure here is not reported.
  int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_xdg_file(const fs::path& path) {
  auto r = read_text_file(path);
  if (!r) return fail(r.error());
  // read_text_file reports a missing file as an empty value, which becomes a failure here.
  if (!r.value()) return fail(fmt::format("{} does not exist", path.string()));
  return std::move(*r.value());
}

}  // namespace talvenor
