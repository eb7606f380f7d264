/*
 * Starts a child process with pipes on its stdin and stdout and hands its output to tests line by
 * line. The constructor forks and starts a reader thread, which fills a line list under a mutex
 * and wakes waiting callers. wait_for() searches that list, earlier lines included, so clear()
 * goes before an action whose answer must be new. The destructor stops the child before joining
 * the reader, because the child's exit ends the reader's loop.
 */
#pragma once
// Runs one of the D-Bus stand-ins (tests/dbus/*.py) as a child process: its JSON lines are collected,
// commands go to its stdin, and it is stopped by its process id.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::testing {

class StandinProcess {
 public:
  explicit StandinProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The copies made by dup2() lose close-on-exec, so 0 and 1 survive execv() while the pipe
      // descriptors themselves close.
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv() fails. started() is still true then, since it reports the fork
      // alone.
      _exit(127);
    }
    close(in[0]);
    // If the parent kept this write end, read_loop() would never see end of file.
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }
  ~StandinProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
  }
  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(stdin_, l.data(), l.size());
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until a line contains every one of `parts`; returns that line or "".
  std::string wait_for(const std::vector<std::string>& parts, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_) {
        bool all = true;
        for (auto& p : parts) all = all && l.find(p) != std::string::npos;
        if (all) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void read_loop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
        }
        cv_.notify_all();
        // An unfinished line waits in buf: chunks "ab" and "c\nd" give "abc" and leave "d".
        buf.erase(0, nl + 1);
      }
    }
  }
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace talvenor::testing
