/*
 * Answers questions about running processes from Linux's /proc: which file a process runs, which
 * processes of this user run a given file, and whether two paths lead to the same program.
 * Processes are matched by the target of their `exe` link, not by their names. Links are compared
 * without the kernel's deleted mark, so a process started before its file was replaced is still
 * found under the same path.
 */
#include "platform/linux/proc_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace talvenor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeleted = " (deleted)";

// The kernel marks the link of a file that was unlinked or replaced since the process started.
std::string_view without_deleted_mark(std::string_view link) {
  // "/opt/app (deleted)" becomes "/opt/app"; text consisting of the mark alone is left as it is.
  // The result points into the caller's string and must not outlive it.
  if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted)
    link.remove_suffix(kDeleted.size());
  return link;
}

// readlink adds no terminator and cuts long targets silently, so a completely filled buffer counts
// as a failure.
std::optional<std::string> read_link(const char* path) {
  char buf[4096];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A process of this real user that is not a zombie: from the "State:" and "Uid:" lines of its status.
bool live_process_of_user(const std::string& dir, uid_t uid) {
  // A process may end at any moment; a status that cannot be opened or lacks a line gives false.
  std::ifstream in(dir + "/status");
  if (!in) return false;
  std::string line;
  bool state_ok = false, uid_ok = false;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) {
      auto p = line.find_first_not_of(" \t", 6);
      state_ok = p != std::string::npos && line[p] != 'Z' && line[p] != 'X';
    } else if (line.rfind("Uid:", 0) == 0) {
      unsigned long real = 0;
      // The first number on the line is the real user id.
      uid_ok = std::sscanf(line.c_str() + 4, "%lu", &real) == 1 && real == uid;
      break;  // "Uid:" comes after "State:"
    }
  }
  return state_ok && uid_ok;
}

class ProcProcessTable final : public ProcessTable {
 public:
  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  Result<std::string> own_executable() override {
    // The link is read once, so later calls give the same path, or the same error, even if the
    // file is replaced meanwhile.
    std::call_once(once_, [this] {
      if (auto link = read_link("/proc/self/exe")) {
        exe_ = *link;
      } else {
        exe_error_ = std::strerror(errno);
      }
    });
    if (exe_.empty()) return fail(exe_error_);
    return exe_;
  }

  std::vector<std::uint32_t> processes_running(const std::string& executable, std::uint32_t skip_pid) override {
    std::vector<std::uint32_t> out;
    std::error_code ec;
    // The weak form also accepts a path whose file no longer exists, while still resolving links
    // in the part that does.
    const std::string wanted = fs::weakly_canonical(fs::path(without_deleted_mark(executable)), ec).string();
    if (ec || wanted.empty()) return out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const uid_t uid = ::getuid();
    std::string dir;
    while (dirent* e = ::readdir(proc)) {
      const char* name = e->d_name;
      if (*name < '1' || *name > '9') continue;
      char* end = nullptr;
      unsigned long pid = std::strtoul(name, &end, 10);
      // Drops names that only begin with digits, and the process the caller wants left out.
      if (*end != '\0' || pid > 0xffffffffUL || pid == skip_pid) continue;
      dir = fmt::format("/proc/{}", name);
      auto link = read_link((dir + "/exe").c_str());
      // An unreadable link, as with many processes of other users, means that the process is
      // skipped.
      if (!link || without_deleted_mark(*link) != wanted) continue;
      if (!live_process_of_user(dir, uid)) continue;
      out.push_back(static_cast<std::uint32_t>(pid));
    }
    ::closedir(proc);
    // readdir promises no order; sorting gives callers a stable one.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Both paths must exist, otherwise the answer is false.
  bool same_executable(const std::string& a, const std::string& b) override {
    std::error_code ea, eb;
    fs::path ca = fs::canonical(fs::path(without_deleted_mark(a)), ea);
    fs::path cb = fs::canonical(fs::path(without_deleted_mark(b)), eb);
    return !ea && !eb && ca == cb;
  }

  bool terminate(std::uint32_t pid) override {
    // kill gives special meaning to other values: 0 addresses the caller's process group, and
    // 0xffffffff would turn into -1, every process it may signal.
    if (pid == 0 || pid > 0x7fffffffU) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  }

 private:
  std::once_flag once_;
  std::string exe_, exe_error_;
};

}  // namespace

std::shared_ptr<ProcessTable> make_proc_process_table() { return std::make_shared<ProcProcessTable>(); }

}  // namespace talvenor
