/*
 * Checks the main window's geometry rules and the commands that bring the window back, without a
 * real desktop. The sizing tests call pure functions on rectangles. The chrome tests set scale,
 * monitor and frame on a fake window, run the install or update call, then read the window and the
 * process-wide metrics it fills. The command tests go through the IPC dispatcher and compare the
 * reply with the operations the fake window logged, so the order of window calls is part of what
 * is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/dispatcher.h"
#include "core/main_window_chrome.h"
#include "fakes/fake_app.h"

namespace talvenor {
namespace {

using testing::FakeApp;

// The client area, without the frame, holds 1.6 to 1, and its height is rounded before the width
// is derived from it. For the left edge at 200: 900 wide less 16 is 884, over 1.6 is 552.5, so
// 553; 553 times 1.6 rounds to 885, plus 16 is 901, which puts left at 199 and top at 754 - 592 =
// 162. The edge opposite the dragged one stays put, and corners follow the width.
TEST(MainWindowSizing, KeepsTheRatioAndTheMinimumForEveryEdge) {
  struct Case {
    const char* what;
    // In this table 1 is left, 2 right, 3 top, 4 top-left, 5 top-right, 6 bottom, 7 bottom-left
    // and 8 bottom-right.
    int edge;
    SizingRect proposed;
    // The minimum is a client size and the frame is added on top, so 864 x 540 becomes an outer
    // 880 x 579.
    std::int64_t min_w, min_h, fw, fh;
    SizingRect expected;
  } cases[] = {
      // Scale 1.0: minimum 864 x 540, frame 16 x 39.
      {"right edge to 1000", 2, {0, 0, 1000, 500}, 864, 540, 16, 39, {0, 0, 1000, 654}},
      {"right edge below the minimum", 2, {0, 0, 800, 500}, 864, 540, 16, 39, {0, 0, 880, 579}},
      {"bottom edge to 800", 6, {0, 0, 900, 800}, 864, 540, 16, 39, {0, 0, 1234, 800}},
      {"left edge moves left and top", 1, {100, 100, 1100, 754}, 864, 540, 16, 39, {100, 100, 1100, 754}},
      {"left edge shrinking", 1, {200, 100, 1100, 754}, 864, 540, 16, 39, {199, 162, 1100, 754}},
      {"top edge", 3, {0, 100, 900, 900}, 864, 540, 16, 39, {0, 100, 1234, 900}},
      {"top-left corner", 4, {100, 100, 1100, 900}, 864, 540, 16, 39, {100, 246, 1100, 900}},
      {"bottom-left corner", 7, {100, 100, 1100, 900}, 864, 540, 16, 39, {100, 100, 1100, 754}},
      {"bottom-right corner", 8, {0, 0, 1000, 900}, 864, 540, 16, 39, {0, 0, 1000, 654}},
      {"top-right corner", 5, {0, 0, 1000, 900}, 864, 540, 16, 39, {0, 246, 1000, 900}},
      // Scale 1.5: minimum 1296 x 810.
      {"right edge at 1.5", 2, {0, 0, 1500, 900}, 1296, 810, 16, 39, {0, 0, 1501, 967}},
      // Unmeasured frame: 16 x 39 stand in.
      {"frame unknown", 2, {0, 0, 1000, 500}, 864, 540, 0, -3, {0, 0, 1000, 654}},
      // Not an edge: untouched.
      {"edge 0", 0, {0, 0, 10, 10}, 864, 540, 16, 39, {0, 0, 10, 10}},
      {"edge 9", 9, {0, 0, 10, 10}, 864, 540, 16, 39, {0, 0, 10, 10}},
  };
  for (const auto& c : cases) {
    SizingRect r = size_main_window(c.edge, c.proposed, c.min_w, c.min_h, c.fw, c.fh);
    EXPECT_EQ(r, c.expected) << c.what << ": got " << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

TEST(MainWindowSizing, ClientAreaOfTheRightEdgeExample) {
  // The proposed height of 0 has no influence: a right-edge drag derives the height from the width
  // alone.
  SizingRect r = size_main_window(2, {0, 0, 1000, 0}, 864, 540, 16, 39);
  EXPECT_EQ(r.right - r.left - 16, 984);
  EXPECT_EQ(r.bottom - r.top - 39, 615);
}

// NaN has to become 0 and large values the type's limit, because converting such a double to an
// integer directly is undefined in C++.
TEST(MainWindowSizing, RoundsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  EXPECT_EQ(round_to_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to_i64(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(round_to_i64(std::nan("")), 0);
}

// The window's own limits stay in logical pixels while the metrics hold physical ones: 864 x 540
// at scale 1.5 is 1296 x 810. The frame is outer minus inner size, 1312 - 1296 = 16 and 849 - 810
// = 39.
TEST(MainWindowChrome, InstallGivesTheWindowItsLimitsAndMeasures) {
  FakeApp app;
  auto& w = app.add_window("main");
  w.scale = 1.5;
  w.outer = {0, 0, 1312, 849};
  w.inner = {8, 31, 1296, 810};
  install_main_window_chrome(w);
  EXPECT_EQ(w.min_width, 864);
  EXPECT_EQ(w.min_height, 540);
  EXPECT_DOUBLE_EQ(w.aspect, 1.6);
  auto& m = main_window_metrics();
  EXPECT_EQ(m.min_client_width.load(), 1296);
  EXPECT_EQ(m.min_client_height.load(), 810);
  EXPECT_EQ(m.frame_width.load(), 16);
  EXPECT_EQ(m.frame_height.load(), 39);
  w.scale = 1.0;
  // A scale change alone does not touch the metrics; this call recomputes the physical minimum
  // from the current scale.
  update_main_window_min_size(w);
  EXPECT_EQ(m.min_client_width.load(), 864);
  EXPECT_EQ(m.min_client_height.load(), 540);
}

// The factor multiplies the 864 x 540 minimum, so 1.5 opens at 1296 x 810. It does not drop below
// 1.0, even for an 800 x 500 work area that cannot hold the minimum with a frame.
TEST(MainWindowChrome, InitialSizeFollowsTheWorkArea) {
  struct Case {
    int work_w, work_h;
    double factor;
  } cases[] = {
      {1920, 1080, 1.5}, {1920, 1040, 1.5}, {1366, 728, 1.0}, {1440, 860, 1.25}, {2560, 1400, 2.0},
      {3840, 2120, 3.0}, {800, 500, 1.0},  {1280, 680, 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(initial_main_window_factor(c.work_w, c.work_h), c.factor) << c.work_w << "x" << c.work_h;

  // The desktop's text scaling: a larger one wins as far as the window and a frame fit the work area;
  // a smaller one, none, or a broken value leaves the factor the work area gives. (Room for a frame: 32 x 78.)
  struct TextCase {
    int work_w, work_h;
    double text_scale, factor;
  } text_cases[] = {
      {1280, 800, 1.25, 1.25},  {1920, 1080, 1.75, 1.75},
      {1920, 1080, 1.25, 1.5},  {1920, 1080, 3.0, (1080.0 - 78) / 540},
      {1366, 728, 1.5, (728.0 - 78) / 540}, {800, 500, 2.0, 1.0},
      {1920, 1080, std::numeric_limits<double>::quiet_NaN(), 1.5}, {1920, 1080, 0.5, 1.5},
  };
  // With text scaling 3.0 on 1920 x 1080 the height is the tighter limit: (1080 - 78) / 540 is
  // about 1.86, while the width would allow (1920 - 32) / 864, about 2.19.
  for (const auto& c : text_cases)
    EXPECT_DOUBLE_EQ(initial_main_window_factor(c.work_w, c.work_h, c.text_scale), c.factor)
        << c.work_w << "x" << c.work_h << " at text scaling " << c.text_scale;

  // A 1920 x 1080 monitor at scale 1 with a panel: 1296 x 810, centred in the work area.
  FakeApp app;
  auto& w = app.add_window("main");
  w.monitor = MonitorInfo{0, 0, 1920, 1080, 0, 40, 1920, 1040, 1.0, true};
  install_main_window_chrome(w);
  EXPECT_EQ(w.outer.width, 1296);
  EXPECT_EQ(w.outer.height, 810);
  // (1920 - 1296) / 2 = 312 across, and 40 + (1040 - 810) / 2 = 155 down, where 40 is the top of
  // the work area below the panel.
  EXPECT_EQ(w.outer.x, 312);
  EXPECT_EQ(w.outer.y, 155);
  // The same desktop at scale 2: the same logical size, in physical pixels.
  w.monitor = MonitorInfo{0, 0, 3840, 2160, 0, 80, 3840, 2080, 2.0, true};
  install_main_window_chrome(w);
  EXPECT_EQ(w.outer.width, 2592);
  EXPECT_EQ(w.outer.height, 1620);
  EXPECT_EQ(w.min_width, 864) << "the minimum stays";
  EXPECT_EQ(w.min_height, 540);
  // Text at 175 % on the scale-1 desktop: 1512 x 945.
  w.monitor = MonitorInfo{0, 0, 1920, 1080, 0, 40, 1920, 1040, 1.0, true, 1.75};
  install_main_window_chrome(w);
  EXPECT_EQ(w.outer.width, 1512);
  EXPECT_EQ(w.outer.height, 945);
  EXPECT_EQ(w.outer.x, 204);
  // The work area ends at 1080, and 1080 - 945 - 78 leaves 57, where centring would give about 87.
  EXPECT_EQ(w.outer.y, 57) << "centred would leave the frame too little room below";
  // Text at 300 %: as large as fits with a frame, placed so that the frame stays in the work area.
  w.monitor = MonitorInfo{0, 0, 1920, 1080, 0, 0, 1920, 1080, 1.0, true, 3.0};
  install_main_window_chrome(w);
  EXPECT_EQ(w.outer.width, 1603);
  EXPECT_EQ(w.outer.height, 1002);
  // The spare width is 1920 - 1603 = 317, and its half is cut down to 158.
  EXPECT_EQ(w.outer.x, 158);
  EXPECT_EQ(w.outer.y, 0);
}

TEST(MainWindowChrome, RestoreLeavesFullScreenMaximizedAndDecorated) {
  FakeApp app;
  auto& w = app.add_window("main");
  w.fullscreen = true;
  w.decorated = false;
  restore_windowed_chrome(w);
  EXPECT_EQ(w.ops, (std::vector<std::string>{"unfullscreen", "maximize", "decorations"}));
  w.ops.clear();
  // A window already in the wanted state gets no calls at all, so repeating the restore is
  // harmless to a user's desktop.
  restore_windowed_chrome(w);
  EXPECT_TRUE(w.ops.empty());
}

struct CommandTest : ::testing::Test {
  // The reply is written into a local through a reference, and the tests read it as soon as this
  // returns. A command tested here must therefore answer before the dispatch call comes back.
  std::optional<Reply> call(const std::string& name, json args = json::object()) {
    std::optional<Reply> out;
    CommandCall c{name, std::move(args), false, &app, "main", [&out](Reply r) { out = std::move(r); }};
    EXPECT_TRUE(dispatch_ipc_command(c)) << name;
    return out;
  }
  FakeApp app;
};

// The overlay is passed over as a fallback, so with it alone the answer is still an error. Once a
// window labelled main exists, it wins over the others.
TEST_F(CommandTest, FocusMainWindowFallsBackToTheFirstOtherWindow) {
  EXPECT_EQ(call("focus_main_window")->error, "Main window not found");
  app.add_window("overlay");
  EXPECT_EQ(call("focus_main_window")->error, "Main window not found");
  auto& other = app.add_window("google-oauth");
  other.minimized = true;
  auto r = call("focus_main_window");
  EXPECT_EQ(r->kind, Reply::Kind::Value);
  EXPECT_EQ(other.ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(app.windows["overlay"]->ops.empty());
  auto& main = app.add_window("main");
  call("focus_main_window");
  EXPECT_EQ(main.ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(CommandTest, RecoverMainWebviewReturnsThePageToItsStart) {
  EXPECT_EQ(call("recover_main_webview")->error, "Main window not found");
  auto& main = app.add_window("main");
  EXPECT_TRUE(call("recover_main_webview")->value.is_null());
  ASSERT_EQ(main.scripts.size(), 1u);
  EXPECT_EQ(main.scripts[0],
            "try { window.location.replace(window.location.origin + '/'); } catch (e) { "
            "console.error('[recover_main_webview]', e); }");
  // The script runs before the window is raised, and a script that cannot run turns the whole
  // command into a failure.
  EXPECT_EQ(main.ops, (std::vector<std::string>{"eval", "unminimize", "show", "set_focus"}));
  main.fail_scripts = true;
  EXPECT_EQ(call("recover_main_webview")->error, "the window has no web view");
}

// The first report latches a flag that later reports respect. main_window_revealed() takes no app,
// so the flag is not reached through this test's fake.
TEST_F(CommandTest, MainWindowReadyShowsTheHiddenWindowOnce) {
  auto& main = app.add_window("main");
  main.visible = false;
  EXPECT_TRUE(call("main_window_ready")->value.is_null());
  EXPECT_TRUE(main.visible);
  EXPECT_EQ(main.ops, (std::vector<std::string>{"show", "set_focus"}));
  main.ops.clear();
  main.visible = false;  // hidden later (to the tray): a second report does not bring it back
  call("main_window_ready");
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.ops.empty());
  EXPECT_TRUE(main_window_revealed());
}

TEST_F(CommandTest, TrayHostAvailableIsFalseWithoutATray) {
  // The reply is a real boolean, not null, so a page can tell "no tray" from "no value".
  EXPECT_EQ(call("tray_host_available")->value, json(false));
}

// Unlike focus_main_window, a missing window is no error here; the reply is null in both cases and
// only the window's state differs.
TEST_F(CommandTest, EnsureWindowedChromeAnswersNullWithOrWithoutTheWindow) {
  EXPECT_TRUE(call("ensure_windowed_chrome")->value.is_null());
  auto& main = app.add_window("main");
  main.fullscreen = true;
  EXPECT_TRUE(call("ensure_windowed_chrome")->value.is_null());
  EXPECT_FALSE(main.fullscreen);
  EXPECT_TRUE(main.maximized);
  EXPECT_TRUE(main.decorated);
}

}  // namespace
}  // namespace talvenor
