/*
 * Reads, parses and replaces settings files so that a crash or a damaged file does not cost the
 * user their data. Writing goes through a temporary file that is synced and renamed over the
 * target, so readers see the old or the new content whole. Before replace_json_file overwrites a
 * file that this process did not write last, it moves unparsable content aside. Failures come back
 * as results with the system's error text.
 */
#include "settings/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lib/log.h"
#include "settings/text_util.h"

namespace talvenor {

namespace fs = std::filesystem;

std::function<Result<void>(const fs::path& temp)> g_before_rename_for_tests;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Creates each missing level with mode 0700; levels that already exist keep their mode but must be
// directories.
Result<void> ensure_private_dir(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    // The root cannot be created, and a trailing slash yields an empty last part; both are passed
    // over.
    if (current == current.root_path() || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return fail(os_error_text(err));
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  }
  return {};
}

Result<void> write_fd_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // write may take only part of the bytes: if 6 of 10 went out, the next round writes the
    // remaining 4.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_file_whole(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = path.parent_path();
  // The temporary file sits in the target's directory because a rename is atomic only within one
  // filesystem. Process id and counter keep simultaneous writers apart, and O_EXCL refuses a name
  // that exists.
  fs::path temp = dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  auto abandon = [&](std::string text) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  if (auto w = write_fd_all(fd, bytes); !w) return abandon(w.error());
  // Content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon(os_error_text(errno));
  if (g_before_rename_for_tests) {
    if (auto r = g_before_rename_for_tests(temp); !r) return abandon(r.error());
  }
  // Does not use abandon, which would close the descriptor a second time. errno is saved because
  // unlink may overwrite it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  // Syncing the directory makes the rename itself durable. It is best effort, as the file has
  // already been replaced.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  struct stat st {};
  // A path that stat cannot reach is a success without text, which callers can tell apart from a
  // failed read.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Result<json> parse_json_text(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> serialize_json(const json& value, JsonLayout layout) {
  // dump throws on strings that are not valid UTF-8; the caller gets that as an error.
  try {
    return layout == JsonLayout::Pretty ? value.dump(2) : value.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::optional<fs::path> set_aside_if_unparsable(const fs::path& path) {
  auto text = read_text_file(path);
  if (text.ok()) {
    // Missing, blank and parsable files stay where they are. A file that could not be read is
    // moved only if it is a regular file.
    if (!text.value() || trim_unicode(*text.value()).empty()) return std::nullopt;
    if (parse_json_text(*text.value()).ok()) return std::nullopt;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  }
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path target;
  for (int n = 0; n < 100; ++n) {
    target = path;
    // The first try has just the time stamp; if that name is taken, "-1", "-2" and so on follow.
    target += n == 0 ? fmt::format(".unreadable-{}", stamp) : fmt::format(".unreadable-{}-{}", stamp, n);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) break;
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  log_err(fmt::format("[settings] kept an unreadable file aside as {}", target.filename().string()));
  return target;
}

namespace {

// What stat says of a file this process wrote: while it still says so, nobody else has written it.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // ctime is compared too because a program can set mtime back but not ctime.
  timespec mtime{}, ctime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::mutex g_written_mu;
std::map<std::string, Stamp>& written_here() {
  // Allocated and deliberately not destroyed, so it stays usable while other statics are torn down
  // at exit.
  static auto* m = new std::map<std::string, Stamp>;
  return *m;
}

}  // namespace

Result<void> replace_json_file(const fs::path& path, std::string_view bytes) {
  if (auto now = stamp_of(path)) {
    bool ours = false;
    {
      std::lock_guard lock(g_written_mu);
      auto it = written_here().find(path.string());
      ours = it != written_here().end() && it->second == *now;
    }
    // A file still bearing our stamp need not be read and parsed again. The write goes ahead
    // whether or not anything was set aside.
    if (!ours) set_aside_if_unparsable(path);
  }
  if (auto w = write_file_whole(path, bytes); !w) return w;
  // The rename puts a new inode in place, so the stamp has to be taken again after every write.
  if (auto done = stamp_of(path)) {
    std::lock_guard lock(g_written_mu);
    written_here()[path.string()] = *done;
  }
  return {};
}

}  // namespace talvenor
