/*
 * Feeds hand-made events to on_window_event and checks what it leaves behind: the event's
 * prevent_close flag, the fake windows, the tray icon and the exit code. For a close of main, a
 * running update takes precedence over the tray setting, and the setting over the state of the
 * tray. Backend, notifier, update flags, timings and hooks are all global, so the fixture sets
 * them up before each test and puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/app_lifecycle.h"
#include "core/core_state.h"
#include "core/main_window_chrome.h"
#include "core/tray.h"
#include "fakes/fake_app.h"
#include "fakes/fake_notifier.h"
#include "fakes/fake_tray.h"
#include "app/run.h"
#include "updates/update_flow.h"
#include "updates/update_timings.h"

namespace talvenor {
namespace {

using testing::FakeApp;
using testing::FakeNotifier;
using testing::FakeTrayBackend;

class WindowEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before tray_on, which reaches TraySettings through app.state.
    register_managed_states(app.registry, shared, "inst-1");
    main = &app.add_window("main");
    overlay = &app.add_window("overlay");
    main->visible = true;
    install_tray_backend(backend);
    install_notifier(notes);
    flags::update_flow_active = false;
    flags::update_abort_requested = false;
    flags::update_abort_started = false;
    // Shortens the wait between an abort and the exit, so the abort test ends quickly; TearDown
    // restores the defaults with a fresh UpdateTimings.
    update_timings().abort_exit_delay = std::chrono::milliseconds(10);
    set_update_close_handler([](AppHandle& a) { abort_update_on_close(a); });
  }
  void TearDown() override {
    reset_tray();
    install_tray_backend(nullptr);
    install_notifier(nullptr);
    update_timings() = UpdateTimings{};
    flags::update_abort_started = false;
    set_update_close_handler(nullptr);
    set_overlay_scale_hook(nullptr);
    flags::update_flow_active = false;
    flags::update_abort_requested = false;
  }
  // The handler writes its decision into the event it is given, so the event is returned for the
  // caller to read prevent_close.
  WindowEvent close(const std::string& label) {
    WindowEvent ev{WindowEvent::Kind::CloseRequested, label};
    on_window_event(app, ev);
    return ev;
  }
  // The setting counts at the time of the close, not of the build: the table below changes it
  // after build_tray.
  void tray_on(bool on) { app.state<TraySettings>()->minimize_to_tray = on; }

  FakeApp app;
  SharedStates shared;
  testing::FakeWindow* main = nullptr;
  testing::FakeWindow* overlay = nullptr;
  std::shared_ptr<FakeTrayBackend> backend = std::make_shared<FakeTrayBackend>();
  std::shared_ptr<FakeNotifier> notes = std::make_shared<FakeNotifier>();
};

TEST_F(WindowEventsTest, CloseOfMainFollowsTheTable) {
  // The first three flags are the input, the other five the expected result. For example, true,
  // true, false (setting on, tray built, no host) keeps main open and minimizes it, with no icon
  // shown.
  struct Case {
    const char* what;
    bool tray_setting, tray_built, host;
    bool kept, hidden, icon_shown, overlay_closed, minimized;
  } cases[] = {
      {"minimize-to-tray off", false, true, true, false, false, false, true, false},
      {"tray on, host shows the icon", true, true, true, true, true, true, false, false},
      // Without a tray host the window could not be brought back from hiding: it goes to the taskbar.
      {"tray on, no tray host", true, true, false, true, false, false, false, true},
      {"tray on, no tray at all", true, false, false, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so what the previous one left is undone first; an icon still
    // standing would spoil the case without a tray.
    reset_tray();
    main->visible = true;
    main->minimized = false;
    main->ops.clear();
    overlay->ops.clear();
    backend->host = c.host;
    if (c.tray_built) build_tray(app);
    tray_on(c.tray_setting);
    ::testing::internal::CaptureStdout();
    WindowEvent ev = close("main");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ev.prevent_close, c.kept);
    EXPECT_EQ(!main->visible, c.hidden);
    TrayIcon* icon = tray_icon(kTrayId);
    EXPECT_EQ(icon && icon->is_visible(), c.icon_shown);
    EXPECT_EQ(overlay->closed, c.overlay_closed);
    EXPECT_EQ(main->minimized, c.minimized);
    // Each message must appear exactly when its action happened, so with the setting off neither
    // is printed.
    EXPECT_EQ(out.find("[Tray] No tray host: main window minimized; hotkeys and overlay remain active.") != std::string::npos,
              c.minimized);
    EXPECT_EQ(out.find("[Tray] Main window hidden; hotkeys and overlay remain active.") != std::string::npos,
              c.hidden);
    EXPECT_FALSE(app.exit_code) << "the overlay's close ends the application, not main's";
    overlay->closed = false;
  }
}

TEST_F(WindowEventsTest, CloseDuringAnUpdateAbortsItOnceAndKeepsTheWindow) {
  // With the tray on and built, an ordinary close would hide main. That it stays visible below
  // shows that the update is checked first.
  tray_on(true);
  build_tray(app);
  flags::update_flow_active = true;
  WindowEvent first = close("main");
  EXPECT_TRUE(first.prevent_close);
  EXPECT_TRUE(flags::update_abort_requested.load());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(overlay->closed);
  EXPECT_FALSE(tray_icon(kTrayId)->is_visible());
  // The exit comes after a delay, so it is polled for: at most 500 x 10 ms = 5 s, and usually far
  // less.
  for (int i = 0; i < 500 && !app.exit_code; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(app.exit_code, 0);
  // A second abort task (a second close that came before the first abort ran) changes nothing.
  abort_update_on_close(app);
  int aborted = 0;
  for (auto& e : app.events())
    if (e.name == "startup-update-aborted") {
      ++aborted;
      EXPECT_EQ(e.payload, (json{{"reason", "app closed during update"}}));
    }
  EXPECT_EQ(aborted, 1);
  ASSERT_EQ(notes->notes().size(), 1u);
  EXPECT_EQ(notes->notes()[0].summary, "Talvenor");
  EXPECT_EQ(notes->notes()[0].body, "Update interrupted. Restart the app to continue.");
  // The abort has to clear this flag, or the next close would be taken for one during an update.
  EXPECT_FALSE(flags::update_flow_active.load());
  // Once the update is gone, a close is an ordinary one again: hidden to the tray.
  WindowEvent third = close("main");
  EXPECT_TRUE(third.prevent_close);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(tray_icon(kTrayId)->is_visible());
}

TEST_F(WindowEventsTest, CloseOfTheOverlayClosesMainAndExitsWithZero) {
  // This is the step that ends the application: main's close only closes the overlay, and the
  // overlay's own close event then sets the exit code.
  WindowEvent ev = close("overlay");
  EXPECT_FALSE(ev.prevent_close);
  EXPECT_TRUE(main->closed);
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(WindowEventsTest, MainDestroyedClosesTheOverlay) {
  // Main can go away without a close request before it; the overlay must not be left behind alone.
  WindowEvent ev{WindowEvent::Kind::Destroyed, "main"};
  on_window_event(app, ev);
  EXPECT_TRUE(overlay->closed);
}

TEST_F(WindowEventsTest, ScaleChangesUpdateTheMinimumAndReplaceTheOverlay) {
  // The event carries only a kind and a label, so the scale is read from the window. At 2.0 the
  // minimum of 864 x 540 becomes 1728 x 1080.
  main->scale = 2.0;
  WindowEvent ev{WindowEvent::Kind::ScaleChanged, "main"};
  on_window_event(app, ev);
  EXPECT_EQ(main_window_metrics().min_client_width.load(), 1728);
  EXPECT_EQ(main_window_metrics().min_client_height.load(), 1080);
  std::vector<std::string> placed;
  // The hook refers to a local vector, so it must not outlive the test; TearDown removes it.
  set_overlay_scale_hook([&](AppHandle&, Window& w) { placed.push_back(w.label()); });
  WindowEvent ov{WindowEvent::Kind::ScaleChanged, "overlay"};
  on_window_event(app, ov);
  EXPECT_EQ(placed, std::vector<std::string>{"overlay"});
  // Other events change nothing.
  main->ops.clear();
  WindowEvent focus{WindowEvent::Kind::Focused, "main"};
  on_window_event(app, focus);
  EXPECT_TRUE(main->ops.empty());
  EXPECT_FALSE(app.exit_code);
}

}  // namespace
}  // namespace talvenor
