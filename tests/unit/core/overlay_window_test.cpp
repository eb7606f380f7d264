/*
 * Checks where the overlay strip goes, how it steps aside for another window, and how a notice
 * reaches it. Placement is a pure calculation first, then applied to a fake window, which also
 * caches the handle and scale that the hit-test poll reads. Hide and restore share one global
 * flag. The notice task retries in the background and posts its work to the main thread, so its
 * tests have to pump the fake main loop themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/core_state.h"
#include "core/overlay_hit.h"
#include "core/overlay_window.h"
#include "fakes/fake_app.h"
#include "lib/runtime.h"

namespace talvenor {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

// The strip is 456 logical pixels wide and centred, and it leaves 60 free at the bottom, all times
// the scale. At 2560 x 1440 and 1.5 that is 684 wide, x (2560 - 684) / 2 = 938 and height 1440 -
// 90 = 1350.
TEST(OverlayPlacement, StripForMonitors) {
  struct Case {
    double w, h, s;
    OverlayPlacement want;
  } cases[] = {
      {1920, 1080, 1.0, {732, 0, 456, 1020}},
      {2560, 1440, 1.5, {938, 0, 684, 1350}},
      {1366, 768, 1.0, {455, 0, 456, 708}},
      {400, 800, 1.0, {0, 0, 400, 740}},   // narrower than the strip: full width at x 0
      {300, 100, 1.0, {0, 0, 300, 70}},    // 100 high: the minimum height, at the top
      {2560, 1440, 2.0, {824, 0, 912, 1320}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_overlay_placement(c.w, c.h, c.s), c.want) << c.w << "x" << c.h << "@" << c.s;
  }
}

TEST(OverlayPlacement, RoundingIsHalfAwayFromZeroAndClamped) {
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  EXPECT_EQ(round_to_i32(1e12), INT32_MAX);
  EXPECT_EQ(round_to_i32(-1e12), INT32_MIN);
}

struct OverlayAppTest : ::testing::Test {
  void SetUp() override {
    app.registry.manage(native, "OverlayPollNative");
    app.registry.manage(regions, "OverlayHitRegions");
  }
  // TearDown runs before the fixture's members are destroyed, so the runtime is shut down while
  // the app its tasks refer to still exists.
  void TearDown() override { shutdown_runtime(); }
  FakeApp app;
  std::shared_ptr<OverlayPollNative> native = std::make_shared<OverlayPollNative>();
  std::shared_ptr<OverlayHitRegions> regions = std::make_shared<OverlayHitRegions>();
};

TEST_F(OverlayAppTest, PlacesOnItsOwnMonitorAddingTheOrigin) {
  FakeWindow& w = app.add_window("overlay");
  w.scale = 2.0;
  w.monitor = MonitorInfo{1920, 0, 2560, 1440, 1920, 0, 2560, 1400, 2.0, false};
  ASSERT_TRUE(place_overlay(app, w));
  EXPECT_EQ(w.outer.x, 1920 + 824);
  EXPECT_EQ(w.outer.y, 0);
  EXPECT_EQ(w.outer.width, 912);
  // 1440 - 120 = 1320: the height comes from the full monitor, not from the 1400 of the work area.
  EXPECT_EQ(w.outer.height, 1320);
  EXPECT_EQ(native->scale, 2.0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(native->window.load()), w.handle);
}

TEST_F(OverlayAppTest, FallsBackToThePrimaryMonitorThenFails) {
  FakeWindow& w = app.add_window("overlay");
  app.monitor_list = {MonitorInfo{0, 0, 800, 600, 0, 0, 800, 600, 1.0, false},
                      MonitorInfo{800, 0, 1920, 1080, 800, 0, 1920, 1040, 1.0, true}};
  ASSERT_TRUE(place_overlay(app, w));
  // The window has no monitor of its own, so the one flagged primary is taken even though it is
  // second in the list.
  EXPECT_EQ(w.outer.x, 800 + 732);
  app.monitor_list.clear();
  auto r = place_overlay(app, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no monitor for overlay");
  w.monitor = MonitorInfo{0, 0, 1920, 1080, 0, 0, 1920, 1080, 1.0, true};
  // Zero stands for a window without a native handle. The monitor is set again first so that this
  // error is the one that shows.
  w.handle = 0;
  r = place_overlay(app, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("window_handle: ")) << r.error();
}

TEST_F(OverlayAppTest, HideAndRestoreAroundAnInAppWindow) {
  // The flag is global, so the test sets it itself and does not rely on what ran before.
  overlay_hidden_for_window = false;
  FakeWindow& w = app.add_window("overlay");
  restore_overlay_after_window(app);  // never hidden here: nothing happens
  EXPECT_TRUE(w.ops.empty());
  hide_overlay_for_window(app);  // not visible: flag unchanged
  // Only a hide that really happened sets the flag; otherwise a later restore would show an
  // overlay the user never had open.
  EXPECT_FALSE(overlay_hidden_for_window);
  w.visible = true;
  hide_overlay_for_window(app);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(overlay_hidden_for_window);
  w.ops.clear();
  restore_overlay_after_window(app);
  EXPECT_FALSE(overlay_hidden_for_window);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.ignore_cursor);
  // Click-through is set before the window is shown, so there is no moment in which the visible
  // overlay swallows clicks.
  EXPECT_EQ(w.ops, (std::vector<std::string>{"resize", "move", "ignore", "show"}));
  w.ops.clear();
  restore_overlay_after_window(app);
  EXPECT_TRUE(w.ops.empty());
}

TEST_F(OverlayAppTest, TopmostAndFocusWithoutAnOverlayDoNothing) {
  reaffirm_overlay_topmost(app);
  focus_overlay(app);
  FakeWindow& w = app.add_window("overlay");
  reaffirm_overlay_topmost(app);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.ops.back(), "raise");
}

// Runs the notice task to its end, pumping the fake main thread.
std::pair<int, bool> run_notice(FakeApp& app, std::function<void(int)> on_attempt = {}) {
  // The callback may run on another thread. The result is written before this atomic is set, so
  // the loop that sees true also sees the result.
  std::atomic<bool> finished{false};
  std::pair<int, bool> out{0, false};
  overlay_notice_task(app, "Updated", OverlayNoticeTiming{8, std::chrono::milliseconds(1)}, [&](int n, bool ok) {
    out = {n, ok};
    finished = true;
  });
  int rounds = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!finished && std::chrono::steady_clock::now() < end) {
    // The hook runs after the round's main-thread job is done, so a change it makes is first seen
    // by the next attempt.
    if (app.run_main_jobs() > 0 && on_attempt) on_attempt(++rounds);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

TEST_F(OverlayAppTest, NoticeTaskGivesUpAfterEightTries) {
  auto [attempts, delivered] = run_notice(app);
  EXPECT_EQ(attempts, 8);
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(OverlayAppTest, NoticeTaskDeliversOnceTheOverlayExists) {
  auto [attempts, delivered] = run_notice(app, [&](int round) {
    if (round == 3) app.add_window("overlay");
  });
  EXPECT_TRUE(delivered);
  // The overlay appears after the third attempt has already failed, so the fourth is the one that
  // delivers.
  EXPECT_EQ(attempts, 4);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "action-notice");
  EXPECT_EQ(app.events()[0].payload, (json{{"text", "Updated"}}));
}

}  // namespace
}  // namespace talvenor
