#pragma once
// A value behind its own lock, read and replaced whole: the installed hooks and ports that a lower part
// calls and a higher part (or a test) sets. `get` hands out a copy, so a caller never holds the lock while
// it calls what it read.
#include <mutex>
#include <utility>

namespace talvenor {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace talvenor
