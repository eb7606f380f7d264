#pragma once
// One realtime session's socket: connected under a deadline, then served by a writer task (the only
// writer: client events in order, flush confirmations) and a reader task (every server message as JSON,
// the ready flag), both on the session's strand. The queues between them and the session's owner are
// unbounded and never block a sender.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "realtime/rt_protocol.h"

namespace talvenor {

using json = nlohmann::json;
using RtStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// An unbounded queue whose receiver waits on the strand; pushes from any thread wake it.
template <class T>
class RtQueue : public std::enable_shared_from_this<RtQueue<T>> {
 public:
  explicit RtQueue(RtStrand strand) : strand_(strand), timer_(strand) {}
  bool push(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    wake();
    return true;
  }
  // No more pushes; the receiver drains what is queued and then sees the end.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake();
  }
  void discard() {
    std::lock_guard lock(mu_);
    q_.clear();
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return closed_ && q_.empty();
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // On the strand: the next item, or none when `wait` passed or the queue ended.
  boost::asio::awaitable<std::optional<T>> pop(std::chrono::steady_clock::duration wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (ended() || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      timer_.expires_at(deadline);
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  void wake() {
    std::weak_ptr<RtQueue> w = this->weak_from_this();
    boost::asio::post(strand_, [w] {
      if (auto s = w.lock()) s->timer_.cancel();
    });
  }
  RtStrand strand_;
  boost::asio::steady_timer timer_;
  mutable std::mutex mu_;
  std::deque<T> q_;
  bool closed_ = false;
};

// A flush request's one-shot reply: true once everything queued before it was written; the queue ends
// without a value when the writer stopped first.
using FlushReply = std::shared_ptr<RtQueue<bool>>;
struct RtFlush {
  FlushReply reply;
};
using RtCommand = std::variant<json, RtFlush>;

// What the reader hands on: a server event, or the end of the stream (with the read error's text, empty
// when the stream just ended).
struct RtIncoming {
  json event;
  bool end = false;
  std::string error;
};

class RtSocket {
 public:
  virtual ~RtSocket() = default;
  // Shuts the socket down at once (a pending read or write ends).
  virtual void shutdown() = 0;
  RtStrand strand;
  std::shared_ptr<RtQueue<RtCommand>> commands;
  std::shared_ptr<RtQueue<RtIncoming>> events;
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> writer_done = std::make_shared<std::atomic<bool>>(false);

 protected:
  explicit RtSocket(RtStrand s) : strand(s) {}
};

// Connects within `deadline` and starts both tasks. `hold` makes the tasks honour the closed flag and the
// reader set it when it ends. Errors: "OpenAI Realtime connect timeout", "OpenAI Realtime connect: …".
boost::asio::awaitable<Result<std::shared_ptr<RtSocket>>> connect_realtime(const RealtimeRequest& request,
                                                                          std::chrono::milliseconds deadline,
                                                                          bool hold);

// Queues a flush and waits for its confirmation at most `wait` (a stopped writer ends the wait at once).
boost::asio::awaitable<void> flush_writer(RtSocket& s, std::chrono::milliseconds wait);

}  // namespace talvenor
