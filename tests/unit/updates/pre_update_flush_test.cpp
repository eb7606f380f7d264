/*
 * Checks a handshake in which one thread emits an event and blocks until a command acknowledges it
 * through a shared slot. request() starts the waiter and normally returns once its event is seen,
 * so an acknowledgement sent afterwards finds the slot filled. The wait can end by
 * acknowledgement, by deadline or by a later request taking the slot, and the tests check each
 * ending and what stays in the slot.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "fakes/fake_app.h"
#include "app/run.h"
#include "updates/pre_update_flush.h"
#include "updates/update_state.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

class PreUpdateFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_managed_states(app.registry, shared, "inst-1");
    state = app.registry.try_get<PreUpdateFlushState>();
    ASSERT_TRUE(state);
  }

  // Starts a requester on a plain thread; the future gives how its wait ended.
  std::future<FlushWaitEnd> request(std::chrono::milliseconds limit) {
    // The async policy is needed: a deferred task would not start before get(), and the loop below
    // would wait in vain for its event.
    auto f = std::async(std::launch::async, [this, limit] { return request_pre_update_flush_blocking(app, limit); });
    // The request has installed its acknowledgement once the event went out.
    auto until = std::chrono::steady_clock::now() + 2s;
    // Earlier events stay recorded, so the second request of a test waits for a count of two.
    std::size_t want = ++requests;
    while (flush_events() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return f;
  }
  std::size_t flush_events() {
    std::size_t n = 0;
    for (const auto& e : app.events())
      if (e.name == "pre-update-flush-required" && e.target.empty() && e.payload.is_null()) ++n;
    return n;
  }
  bool slot_empty() {
    // The waiting thread uses the same slot, so it is read under its mutex.
    std::lock_guard lock(state->mu);
    return !state->pending;
  }
  // Goes through the dispatcher as a page's call would. The promise carries the reply back even if
  // the handler answers from another thread.
  Reply ack_command() {
    std::promise<Reply> done;
    auto got = done.get_future();
    CommandCall c{"ack_pre_update_flush", json::object(), false, &app, "main",
                  [&](Reply r) { done.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_ipc_command(c));
    EXPECT_EQ(got.wait_for(5s), std::future_status::ready);
    return got.get();
  }

  FakeApp app;
  SharedStates shared;
  std::shared_ptr<PreUpdateFlushState> state;
  std::size_t requests = 0;
};

TEST_F(PreUpdateFlushTest, AnAcknowledgementEndsTheWaitAtOnceAndASecondOneDoesNothing) {
  auto t0 = std::chrono::steady_clock::now();
  // The limit is far above the 3 s bound below, so only the acknowledgement can end the wait in
  // time.
  auto waiting = request(10s);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  Reply r = ack_command();
  EXPECT_EQ(r.kind, Reply::Kind::Value);
  EXPECT_TRUE(r.value.is_null());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), FlushWaitEnd::Acknowledged);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(ack_command().value.is_null());  // nothing pending: harmless
  EXPECT_EQ(flush_events(), 1u);
}

TEST_F(PreUpdateFlushTest, WithoutAnAcknowledgementTheLimitEndsTheWaitAndALateOneSignalsNobody) {
  auto t0 = std::chrono::steady_clock::now();
  auto waiting = request(250ms);
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), FlushWaitEnd::Deadline);
  // The start is taken before the request, so the elapsed time cannot be shorter than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_FALSE(slot_empty());  // a requester that gave up leaves its signal in the slot
  ack_command();
  EXPECT_TRUE(slot_empty());
}

TEST_F(PreUpdateFlushTest, ALaterRequestReleasesTheEarlierOneAndTheAcknowledgementEndsTheLater) {
  auto first = request(10s);
  auto second = request(10s);
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), FlushWaitEnd::Replaced);
  // Replacing the first request must not release the second, which is still waiting.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  ack_command();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(second.get(), FlushWaitEnd::Acknowledged);
  EXPECT_EQ(flush_events(), 2u);
}

TEST_F(PreUpdateFlushTest, AnAcknowledgementBeforeAnyRequestChangesNothing) {
  EXPECT_TRUE(ack_command().value.is_null());
  EXPECT_TRUE(slot_empty());
  auto waiting = request(200ms);
  EXPECT_EQ(waiting.get(), FlushWaitEnd::Deadline);  // the early acknowledgement did not count
}

}  // namespace
}  // namespace talvenor
