/*
 * Reads and adjusts the running process through /proc/self: one function keeps the program's path,
 * the other flags descriptors for closing at exec.
 */
#include "platform/linux/executable_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace talvenor {

const std::string& recorded_executable_path() {
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminator, hence the explicit length.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
  }();
  return path;
}

void close_descriptors_on_exec() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // The entries . and .. fail the number check; own is closed below.
    if (!end || *end || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace talvenor
