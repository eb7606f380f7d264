/*
 * Owns one lazily created Runtime, which holds an io_context with its worker threads and a pool of
 * eight threads for blocking work. Both spawn functions post to it and log what the task throws as
 * a std::exception. shutdown_runtime takes the object out of the slot and stops it, so a later
 * call to runtime() or blocking_pool() builds a new one.
 */
#include "lib/runtime.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "lib/log.h"

namespace talvenor {
namespace {
struct Runtime {
  boost::asio::io_context io;
  // Keeps io.run() from returning while no work is queued; without it idle workers would end.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  boost::asio::thread_pool blocking{8};

  Runtime() {
    // An unknown core count reads as 0 and gives 2 workers; 16 cores give 4.
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] {
        // An exception from a handler leaves run() but does not stop the io_context, so the worker
        // logs it and enters run() again; a normal return ends the thread.
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            log_err(std::string("[Talvenor] task failed: ") + e.what());
          } catch (...) {
            log_err("[Talvenor] task failed");
          }
        }
      });
    }
  }
  // A runtime still running at the end of the process stops here; joinable threads would abort it.
  ~Runtime() { stop(); }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
    blocking.stop();
    blocking.join();
  }
};

std::mutex g_mu;
std::unique_ptr<Runtime>& slot() {
  static std::unique_ptr<Runtime> rt;
  return rt;
}
Runtime& get() {
  std::lock_guard lock(g_mu);
  auto& rt = slot();
  if (!rt) rt = std::make_unique<Runtime>();
  return *rt;
}
}  // namespace

boost::asio::io_context& runtime() { return get().io; }
boost::asio::thread_pool& blocking_pool() { return get().blocking; }

void spawn(std::function<void()> fn) {
  boost::asio::post(runtime(), [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log_err(std::string("[Talvenor] task failed: ") + e.what());
    }
  });
}

void spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_pool(), [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log_err(std::string("[Talvenor] blocking task failed: ") + e.what());
    }
  });
}

void shutdown_runtime() {
  std::unique_ptr<Runtime> rt;
  {
    // The lock covers just the move: a task that calls runtime() while stop() joins its thread
    // would otherwise wait for g_mu for ever.
    std::lock_guard lock(g_mu);
    rt = std::move(slot());
  }
  if (rt) rt->stop();
}

}  // namespace talvenor
