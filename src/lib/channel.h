#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace talvenor {

// An unbounded multi-producer channel. `close` wakes the receiver; sends after close are dropped.
template <class T>
class Channel {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Waits up to `d` for a value; nullopt after `d`, once the channel is closed and drained, or when
  // `nudge` was called (meanwhile or before).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    const bool woke = cv_.wait_for(lock, d, [&] { return !q_.empty() || closed_ || nudged_; });
    nudged_ = false;
    if (!woke || q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Ends the receiver's current (or next) `recv_for` wait without a value.
  void nudge() {
    {
      std::lock_guard lock(mu_);
      nudged_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  bool nudged_ = false;
};

}  // namespace talvenor
