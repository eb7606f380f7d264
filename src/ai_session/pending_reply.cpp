/*
 * Passes one reply from the thread that receives it to the coroutine that waits for it, through a
 * shared slot. A claim creates the slot and stores it as both sending and parked end; the waiter
 * takes the parked end before its request is sent, then runs wait_for_reply on it. Completion
 * empties the sending end, stores the value and wakes the waiter. Values for a closed receiver are
 * dropped.
 */
#include "ai_session/pending_reply.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvenor {
namespace asio = boost::asio;

namespace {

void close_receiver(const ReplyReceiver& slot) {
  std::lock_guard lock(slot->mu);
  slot->receiver_gone = true;
  slot->value.reset();
}

void deliver(const ReplyReceiver& slot, Result<json> value) {
  std::function<void()> wake;
  {
    std::lock_guard lock(slot->mu);
    if (!slot->receiver_gone) slot->value = std::move(value);
    // Copied under the lock but called after it, so the callback never runs with the slot's mutex
    // held.
    wake = slot->wake;
  }
  if (wake) wake();
}

}  // namespace

Result<void> PendingReply::claim(const char* busy) {
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(sender_mu_);
    if (sender_) return fail(busy);
    sender_ = slot;
  }
  ReplyReceiver old;
  {
    std::lock_guard lock(parked_mu_);
    old = std::exchange(parked_, slot);
  }
  // Closing an untaken older end also discards a value already delivered to it.
  if (old) close_receiver(old);
  return {};
}

ReplyReceiver PendingReply::take_receiver() {
  std::lock_guard lock(parked_mu_);
  return std::exchange(parked_, nullptr);
}

void PendingReply::complete(Result<json> value) {
  ReplyReceiver parked;
  {
    std::lock_guard lock(parked_mu_);
    parked = std::exchange(parked_, nullptr);
  }
  // If nobody took the receiving end, it is the same slot as the sender's, and closing it first
  // makes the delivery below drop the value.
  if (parked) close_receiver(parked);
  complete_sender(std::move(value));
}

void PendingReply::complete_sender(Result<json> value) {
  ReplyReceiver sender;
  {
    std::lock_guard lock(sender_mu_);
    sender = std::exchange(sender_, nullptr);
  }
  if (sender) deliver(sender, std::move(value));
}

bool PendingReply::in_flight() const {
  std::lock_guard lock(sender_mu_);
  return sender_ != nullptr;
}

asio::awaitable<std::pair<ReplyWaitEnd, std::optional<Result<json>>>> wait_for_reply(ReplyReceiver slot,
                                                                                   std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  timer->expires_at(deadline);
  {
    std::weak_ptr<asio::steady_timer> weak = timer;
    std::lock_guard lock(slot->mu);
    slot->wake = [weak, ex] {
      // Posting makes the cancel run on the waiter's executor. On a strand it can run only once
      // the coroutine is suspended on the timer, so the wake-up is not lost between the check and
      // the wait.
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      std::optional<ReplyWaitEnd> end;
      // The value is tested before the deadline, so a reply that arrives just in time wins, as
      // does one delivered before the wake callback was set.
      if (slot->value) end = ReplyWaitEnd::Value;
      else if (std::chrono::steady_clock::now() >= deadline) end = ReplyWaitEnd::TimedOut;
      if (end) {
        slot->wake = nullptr;
        slot->receiver_gone = true;
        co_return std::pair{*end, std::move(slot->value)};
      }
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace talvenor
