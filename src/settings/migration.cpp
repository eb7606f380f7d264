/*
 * Seeds an empty application data directory with the known data files found in older folders
 * beside it. The entry point without arguments resolves the directory and its candidates, and the
 * other one walks the folders in order and copies file by file through memory. The first folder
 * that holds a file wins, because later ones then find the target in place. A failed copy ends the
 * run with its error.
 */
#include "settings/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/file_store.h"
#include "lib/app_paths.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMigratedFiles[] = {"settings.json", "quor_state.json", "quor_backup.json",
                                          "timers_state.json", "release-info.json"};

Result<void> copy_private(const fs::path& from, const fs::path& to) {
  auto text_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (text_fd < 0) return fail(os_error_text(errno));
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(text_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(text_fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(text_fd);
  return write_file_whole(to, bytes);
}

}  // namespace

std::vector<fs::path> legacy_app_data_candidates(const fs::path& app_data) {
  fs::path home = app_data.parent_path();
  return {home / "com.qv.quor", home / "com.qv.talvenor"};
}

Result<void> migrate_legacy_app_data(const fs::path& app_data, const std::vector<fs::path>& candidates) {
  std::error_code ec;
  if (fs::exists(app_data, ec)) {
    fs::directory_iterator it(app_data, ec);
    // One entry of whatever name is enough to count the directory as in use, and nothing is copied
    // then.
    if (!ec && it != fs::directory_iterator()) return {};
  }
  if (auto d = ensure_private_dir(app_data); !d) return d;
  for (const auto& dir : candidates) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    for (const char* name : kMigratedFiles) {
      fs::path source = dir / name, target = app_data / name;
      if (::stat(source.c_str(), &st) != 0) continue;
      // lstat does not follow links, so even a dangling symbolic link at the target counts as
      // present and is kept.
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (auto c = copy_private(source, target); !c) return c;
    }
  }
  return {};
}

Result<void> migrate_legacy_app_data() {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  return migrate_legacy_app_data(dir.value(), legacy_app_data_candidates(dir.value()));
}

}  // namespace talvenor
