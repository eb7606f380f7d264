#pragma once
// A manual clock and timer queue for the recording's deferred steps: time moves only when a test
// advances it, and due timers, blocking jobs and main-thread jobs run on the test's thread in order.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "capture/recording.h"
#include "fakes/fake_app.h"

namespace talvenor::testing {

class ManualRecordingTimers : public RecordingTimers {
 public:
  using Clock = AudioState::Clock;
  AudioState::Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.emplace(std::pair{t_ + delay, seq_++}, std::move(fn));
  }
  void run_blocking(std::function<void()> fn) override { after(std::chrono::milliseconds(0), std::move(fn)); }

  // Moves time forward by `d`, running every timer that falls due (and the main-thread jobs they post)
  // at its own instant.
  void advance(std::chrono::milliseconds d, FakeApp& app) {
    Clock::time_point target;
    {
      std::lock_guard lock(mu_);
      target = t_ + d;
    }
    for (;;) {
      app.run_main_jobs();
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty() || queue_.begin()->first.first > target) break;
        t_ = queue_.begin()->first.first;
        fn = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
      }
      fn();
    }
    std::lock_guard lock(mu_);
    t_ = target;
  }
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point t_ = Clock::time_point{} + std::chrono::hours(1);
  std::uint64_t seq_ = 0;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> queue_;
};

}  // namespace talvenor::testing
