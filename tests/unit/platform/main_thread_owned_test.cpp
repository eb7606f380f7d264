// Objects of the main thread shared with workers are released on the main thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/main_thread_owned.h"

namespace talvenor {
namespace {

// A stand-in main loop: runs posted jobs on its own thread until stopped.
class Loop {
 public:
  Loop() : thread_([this] { run(); }) {}
  // Jobs already queued still run: run() leaves only when the queue is empty, so join() waits for
  // all of them.
  ~Loop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      // A refused job is dropped without a word to the poster, as by a main loop that has ended.
      if (refuse) return;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // Waiting for the job makes the captures by reference valid. Called from a job on the loop, or
  // with refuse set, it would wait for ever.
  void run_here(std::function<void()> job) {
    std::promise<void> done;
    post([&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::thread::id id() const { return thread_.get_id(); }
  bool refuse = false;

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // The wait ends with an empty queue only when stop_ is set.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked so that it can post again without deadlock.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last: members are initialised in order, so the mutex, the queue and stop_ exist
  // before run() starts using them.
  std::thread thread_;
};

struct Tracked {
  explicit Tracked(std::promise<std::thread::id>* where) : where(where) {}
  // A second release would make set_value throw out of a destructor and end the process.
  ~Tracked() { where->set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>* where;
};

TEST(OwnedByMainThread, TheLastReferenceDroppedOnAWorkerIsReleasedOnTheMainThread) {
  Loop main;
  for (bool last_on_worker : {true, false}) {
    std::promise<std::thread::id> released;
    auto freed = released.get_future();
    std::shared_ptr<Tracked> obj;
    main.run_here([&] {
      obj = owned_by_main_thread(new Tracked(&released), main.id(), [&main](std::function<void()> j) { main.post(std::move(j)); });
    });
    if (last_on_worker) {
      // The answer is sent on the main thread while a worker still holds the object; the worker lets go last.
      std::thread([o = std::move(obj)]() mutable { o.reset(); }).join();
    } else {
      main.run_here([&] { obj.reset(); });
    }
    // The join above covers only the worker's drop; the release may still be queued on the loop,
    // hence the timed wait.
    ASSERT_EQ(freed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(freed.get(), main.id()) << (last_on_worker ? "dropped last on a worker" : "dropped on the main thread");
  }
}

TEST(OwnedByMainThread, NothingIsReleasedOffTheMainThreadOnceTheLoopTakesNoMoreJobs) {
  Loop main;
  main.refuse = true;
  std::promise<std::thread::id> released;
  auto freed = released.get_future();
  auto obj = owned_by_main_thread(new Tracked(&released), main.id(), [&main](std::function<void()> j) { main.post(std::move(j)); });
  std::thread([o = std::move(obj)]() mutable { o.reset(); }).join();
  // A time-out means that the destructor ran on no thread at all.
  EXPECT_EQ(freed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
}

}  // namespace
}  // namespace talvenor
