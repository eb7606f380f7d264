// Hotkey latency and key-state polling cost on the current X display (run inside tools/test-desktop.sh).
//   1. From an XTest key press to the press handler running on the (stand-in) main thread: median, p90.
//   2. CPU time of one key-state poll, as a share of one core when polled every 16 ms.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x11_global_shortcuts.h"

using namespace talvenor;
using Clock = std::chrono::steady_clock;

// Measures two costs in turn: 60 synthetic Control+K presses, each timed until the shortcut
// handler runs on a job thread, then 2,000 key-state polls timed in CPU time. The service hands
// its callbacks to a queue, and one thread runs them in order, as a program's main loop would.
int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::thread main_thread([&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || !jobs.empty(); });
      // Stop is tested before the queue, so jobs still waiting at shutdown are dropped.
      if (stop) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // The job runs without the lock, so the service can queue more work meanwhile.
      lock.unlock();
      job();
    }
  });
  auto svc = make_x11_global_shortcuts([&](std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_all();
  });

  std::mutex got_mu;
  std::condition_variable got_cv;
  std::optional<Clock::time_point> pressed_at;
  auto err = svc->register_shortcut(talvenor::Shortcut{kModControl, talvenor::KeyCode::KeyK}, [&](ShortcutState s) {
    // The release of the keys also reaches this handler; letting it through would overwrite the
    // time of the press.
    if (s != ShortcutState::Pressed) return;
    std::lock_guard lock(got_mu);
    pressed_at = Clock::now();
    got_cv.notify_all();
  });
  if (err) {
    std::fprintf(stderr, "register failed: %s\n", err->c_str());
    return 1;
  }
  unsigned ctrl = XKeysymToKeycode(d, XK_Control_L), k = XKeysymToKeycode(d, XK_k);
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard lock(got_mu);
      // Clearing the last round's time makes the wait below end only on a new press.
      pressed_at.reset();
    }
    // Control is down and processed by the server before the clock starts, so the figure covers
    // the K press alone.
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XSync(d, False);
    auto t0 = Clock::now();
    XTestFakeKeyEvent(d, k, True, CurrentTime);
    XFlush(d);
    {
      std::unique_lock lock(got_mu);
      // A press that does not arrive within 2 seconds adds no sample, so the printed count can be
      // below 60.
      if (got_cv.wait_for(lock, std::chrono::seconds(2), [&] { return pressed_at.has_value(); }))
        ms.push_back(std::chrono::duration<double, std::milli>(*pressed_at - t0).count());
    }
    XTestFakeKeyEvent(d, k, False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::fprintf(stderr, "no press arrived\n");
    return 1;
  }
  // With all 60 samples, the median is index 30 and p90 is index 54 of the sorted times.
  std::printf("press latency over %zu presses: median %.3f ms, p90 %.3f ms, max %.3f ms (target < 5 ms)\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());

  auto keys = make_x11_key_state();
  // Thread CPU time leaves out the time this thread spends blocked, for example on a server reply.
  auto cpu_now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
  };
  const int polls = 2000;
  double c0 = cpu_now();
  std::size_t seen = 0;
  for (int i = 0; i < polls; ++i) seen += keys->keys_down().count();
  double per_poll_ns = (cpu_now() - c0) / polls;
  // A poll of 8,000 ns prints as 8.0 us and 0.05 % of a core, since 16 ms is 16e6 ns.
  std::printf("key-state poll: %.1f us CPU each; every 16 ms that is %.4f %% of one core (target < 0.2 %%)%s\n",
              per_poll_ns / 1000.0, per_poll_ns / 16e6 * 100.0, seen ? " [keys were down]" : "");

  {
    // Setting the flag under the queue's mutex keeps the thread from missing the wake-up between
    // its test and its sleep.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  main_thread.join();
  svc.reset();
  XCloseDisplay(d);
  return 0;
}
