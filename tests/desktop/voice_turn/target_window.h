#pragma once
// The typing target for desktop tests and benchmarks: a small GTK window (typing_target.py) that writes the
// text it receives to a file, and the helpers that start it, focus it and read it.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "x_focus.h"

namespace talvenor::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a shell command and returns its standard output.
inline std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class TargetWindow {
 public:
  // Starts the target (with the script's options `args`) and waits until its window is mapped. Null on failure.
  static std::unique_ptr<TargetWindow> launch(const std::string& script, const std::filesystem::path& dir,
                                              const std::vector<std::string>& args = {}) {
    auto t = std::unique_ptr<TargetWindow>(new TargetWindow);
    t->out_ = dir / "received.txt";
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    t->pid_ = fork();
    if (t->pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      // The target needs no accessibility bridge (its start-up call to the registry can stall for seconds).
      setenv("NO_AT_BRIDGE", "1", 1);
      // Debian's interpreter: python3-gi is installed for it (a python3 first on PATH may be another one).
      std::vector<const char*> argv = {"python3", script.c_str(), t->out_.c_str()};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(fds[0]);
    if (line.rfind("window ", 0) != 0) {
      std::fprintf(stderr, "[target] no window line; read so far: '%s'\n", line.c_str());
      return nullptr;
    }
    t->xid_ = std::stoul(line.substr(7), nullptr, 16);
    return t;
  }

  ~TargetWindow() { close_window(); }

  void close_window() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // Activates the window and waits until it really has the input focus.
  bool focus(Display* d, std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return focus_window(d, xid_, timeout); }

  bool has_focus(Display* d) const { return talvenor::testing::has_focus(d, xid_); }

  std::string text() const { return slurp(out_); }

  // Waits until the window holds `expected` (or the time is up) and returns what it holds then.
  std::string wait_for(const std::string& expected, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got = text();
    while (got != expected && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = text();
    }
    return got;
  }

  unsigned long xid() const { return xid_; }
  pid_t pid() const { return pid_; }

 private:
  TargetWindow() = default;
  pid_t pid_ = -1;
  unsigned long xid_ = 0;
  std::filesystem::path out_;
};

}  // namespace talvenor::testing
