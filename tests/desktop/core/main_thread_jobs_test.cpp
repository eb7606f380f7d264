// Jobs that other threads hand to the shell run on the main thread, never in the thread that posts them,
// and jobs posted once the program is ending are dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <glib.h>

#include "config/app_config.h"
#include "lib/state_registry.h"
#include "platform/linux/gtk_shell.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadJobs, RunOnTheMainThreadWhileTheLoopRunsAndAreDroppedAfterItEnds) {
  const auto main_id = std::this_thread::get_id();
  ShellConfig cfg;
  auto ctx = std::make_shared<AppContext>(build_app_context(nullptr));
  ctx->windows.clear();  // the loop alone
  cfg.context = ctx;
  cfg.states = std::make_shared<StateRegistry>();
  cfg.dispatch = [](CommandCall&) { return false; };

  std::promise<AppHandle*> ready;
  std::promise<std::thread::id> during;  // where a job posted while the loop runs ran
  std::atomic<bool> returned{false};
  std::atomic<int> late_runs{0};
  std::atomic<bool> late_on_worker{false};
  cfg.setup = [&](AppHandle& app) { ready.set_value(&app); };

  std::thread worker([&] {
    AppHandle& app = *ready.get_future().get();
    app.run_on_main([&] { during.set_value(std::this_thread::get_id()); });
    std::this_thread::sleep_for(200ms);
    app.exit(0);
    // The loop has ended and nothing runs the main context: a job must not run here instead.
    while (!returned.load()) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 3; ++i) {
      app.run_on_main([&] {
        ++late_runs;
        if (std::this_thread::get_id() != main_id) late_on_worker = true;
      });
    }
  });

  const int code = run_gtk_shell(std::move(cfg));
  returned = true;
  worker.join();
  EXPECT_EQ(code, 0);
  auto where = during.get_future();
  ASSERT_EQ(where.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(where.get(), main_id);
  EXPECT_FALSE(late_on_worker.load()) << "a job posted after the loop ended ran in the posting thread";
  // Nothing runs them later either: the main context is drained here as a teardown would.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(late_runs.load(), 0);
}

}  // namespace
}  // namespace talvenor
