#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/dispatcher.h"
#include "fakes/fake_app.h"
#include "app/run.h"
#include "updates/update_flow.h"
#include "updates/update_state.h"

namespace talvenor {
namespace {

using testing::FakeApp;

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_managed_states(app.registry, shared, "inst-1"); }

  Reply call(const std::string& name) {
    std::promise<Reply> done;
    auto got = done.get_future();
    CommandCall c{name, json::object(), false, &app, "main", [&](Reply r) { done.set_value(std::move(r)); }};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(dispatch_ipc_command(c));
    EXPECT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ::testing::internal::GetCapturedStderr();
    return got.get();
  }
  int notices() {
    int n = 0;
    for (const auto& e : app.events())
      if (e.name == "action-notice" && e.payload.value("text", "") == kManualUpdateText) ++n;
    return n;
  }

  FakeApp app;
  SharedStates shared;
};

// No installer here: the user is told to install the newer version, and the page gets that outcome.
TEST_F(UpdateCommandsTest, ARequiredUpdateTellsTheUserAndRepliesItsOutcome) {
  Reply r = call("run_scheduled_update");
  ASSERT_EQ(r.kind, Reply::Kind::Value) << r.error;
  EXPECT_EQ(r.value["status"], "unsupported");
  EXPECT_EQ(r.value["message"], kManualUpdateText);
  EXPECT_EQ(notices(), 1);

  // A start-up run after a finished run answers with the recorded outcome and says nothing again;
  // a scheduled run always runs again.
  EXPECT_EQ(call("run_startup_update").value["status"], "unsupported");
  EXPECT_EQ(notices(), 1);
  call("run_scheduled_update");
  EXPECT_EQ(notices(), 2);
}

TEST_F(UpdateCommandsTest, ARunWhileTheFlowRunsIsBusy) {
  auto state = app.registry.try_get<StartupUpdateState>();
  ASSERT_TRUE(state);
  state->running = true;
  EXPECT_EQ(call("run_scheduled_update").value, json({{"status", "busy"}}));
  EXPECT_EQ(notices(), 0);
}

}  // namespace
}  // namespace talvenor
