#pragma once
// The GTK window of the context-capture tests (context_target.py), started and driven from C++: its entry,
// password entry and text view take a text with a caret and a selection on command.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "x_focus.h"

namespace talvenor::testing {

// The target window, driven through its standard input.
class ContextTarget {
 public:
  ContextTarget(const std::string& script, bool accessible, bool primary) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      if (!accessible) setenv("NO_AT_BRIDGE", "1", 1);
      execl("/usr/bin/python3", "python3", script.c_str(), primary ? nullptr : "--no-primary",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    const std::string line = read_line(std::chrono::seconds(15));
    if (line.rfind("window ", 0) == 0) xid_ = std::stoul(line.substr(7), nullptr, 16);
  }
  ~ContextTarget() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return xid_ != 0; }
  pid_t pid() const { return pid_; }

  // Puts the text into the widget with caret and selection; "ok" when done.
  std::string set(const std::string& widget, int caret, int sel_start, int sel_end, const std::string& text) {
    const std::string cmd = "set " + widget + " " + std::to_string(caret) + " " + std::to_string(sel_start) + " " +
                            std::to_string(sel_end) + " " + text + "\n";
    if (write(to_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return "error write";
    return read_line(std::chrono::seconds(5));
  }

  bool focus(Display* d) { return focus_window(d, xid_); }

 private:
  std::string read_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(from_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  unsigned long xid_ = 0;
};

}  // namespace talvenor::testing
