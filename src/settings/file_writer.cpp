/*
 * Runs file work one piece at a time on a detached thread that the first queued entry starts.
 * Callers append entries under the mutex, the thread takes them from the front, and a counter of
 * finished entries lets a caller wait for what was queued before it. A replacement may merge into
 * one that is still waiting, so repeated saves of one file cost one write.
 */
#include "settings/file_writer.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

// Either job or write is set; execute looks at write first, and done is called for replacements
// alone.
struct Entry {
  std::uint64_t seq = 0;
  fs::path scope;
  std::function<void()> job;              // a plain job
  std::function<Result<void>()> write;    // a replacement
  std::vector<std::function<void(const Result<void>&)>> done;
};

// True when `file` is `scope` or lies under it.
bool touches(const fs::path& scope, const fs::path& file) {
  if (scope.empty()) return false;
  auto f = file.begin();
  for (const auto& part : scope) {
    if (part.empty()) continue;  // a trailing separator
    if (f == file.end() || *f != part) return false;
    ++f;
  }
  return true;
}

class Writer {
 public:
  void add(Entry e) {
    {
      std::lock_guard lock(mu_);
      if (e.write) {
        // The newest waiting replacement of this file gives way, unless a job after it touches the file.
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
          if (it->write && it->scope == e.scope) {
            // The merged entry keeps its place and number, so a wait that covered the old content
            // now covers the new one.
            it->write = std::move(e.write);
            for (auto& d : e.done) it->done.push_back(std::move(d));
            return;
          }
          // Checked both ways, since a folder job covers the file and a file may lie above the
          // scope. Merging past such an entry would reorder the two.
          if (touches(it->scope, e.scope) || touches(e.scope, it->scope)) break;
        }
      }
      // Number and position are assigned under one lock, which keeps the queue in number order.
      e.seq = next_seq_++;
      queue_.push_back(std::move(e));
      start_locked();
    }
    work_cv_.notify_one();
  }

  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The last number handed out; before any entry this is 0 and the wait succeeds at once.
    const std::uint64_t target = next_seq_ - 1;
    return idle_cv_.wait_for(lock, limit, [&] { return finished_ >= target; });
  }

 private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "file-writer");
    for (;;) {
      Entry e;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return !queue_.empty(); });
        // Taken off before it runs, so a later replacement cannot merge into a write already under
        // way.
        e = std::move(queue_.front());
        queue_.pop_front();
      }
      execute(e);
      {
        std::lock_guard lock(mu_);
        finished_ = e.seq;
      }
      idle_cv_.notify_all();
    }
  }

  static void execute(Entry& e) {
    if (!e.write) {
      guarded([&] { e.job(); });
      return;
    }
    // This outcome stands if write throws.
    Result<void> r = fail("the file could not be written");
    guarded([&] { r = e.write(); });
    for (auto& d : e.done)
      if (d) guarded([&] { d(r); });
  }

  template <class F>
  static void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& ex) {
      log_err(std::string("[settings] file job failed: ") + ex.what());
    } catch (...) {
      log_err("[settings] file job failed");
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<Entry> queue_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t finished_ = 0;  // entries finish in the order of their numbers
  bool started_ = false;
};

// Never destroyed: its thread lives until the process ends.
Writer& writer() {
  static auto* w = new Writer;
  return *w;
}

}  // namespace

void queue_file_job(fs::path scope, std::function<void()> job) {
  Entry e;
  e.scope = std::move(scope);
  e.job = std::move(job);
  writer().add(std::move(e));
}

void queue_file_replace(fs::path file, std::function<Result<void>()> write,
                        std::function<void(const Result<void>&)> done) {
  Entry e;
  e.scope = std::move(file);
  e.write = std::move(write);
  e.done.push_back(std::move(done));
  writer().add(std::move(e));
}

bool wait_for_file_jobs(std::chrono::milliseconds limit) { return writer().wait(limit); }

}  // namespace talvenor
