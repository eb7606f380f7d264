#pragma once
// A request in flight over the AI socket whose reply comes back as one completion: a sending end (held
// until the reply or a failure completes it) and a receiving end, parked until its waiter takes it. One
// request at a time; the voice request and the realtime key mint each have one.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;

// One completion: one value, one waiter.
struct ReplySlot {
  std::mutex mu;
  std::optional<Result<json>> value;
  bool receiver_gone = false;  // the waiter left (or the receiving end was discarded)
  std::function<void()> wake;
};
using ReplyReceiver = std::shared_ptr<ReplySlot>;

class PendingReply {
 public:
  // Takes the sending end and parks a fresh receiving end (an older parked one is closed); fails with
  // `busy` while another request holds the sending end.
  Result<void> claim(const char* busy);
  // The parked receiving end, or null when none is parked.
  ReplyReceiver take_receiver();
  // Closes a receiving end still parked, then hands `value` to the sending end and frees it.
  void complete(Result<json> value);
  // Hands `value` to the sending end and frees it, leaving a parked receiving end alone.
  void complete_sender(Result<json> value);
  bool in_flight() const;

 private:
  mutable std::mutex sender_mu_;
  ReplyReceiver sender_;
  std::mutex parked_mu_;
  ReplyReceiver parked_;
};

enum class ReplyWaitEnd { Value, TimedOut };
// Waits at most `timeout` for the completion of a taken receiving end. Run it on a strand of its own, so
// that the wake-up (posted to that strand) never races the timer. Whatever the end, the waiter is gone
// afterwards: a later completion is dropped.
boost::asio::awaitable<std::pair<ReplyWaitEnd, std::optional<Result<json>>>> wait_for_reply(
    ReplyReceiver slot, std::chrono::milliseconds timeout);

}  // namespace talvenor
