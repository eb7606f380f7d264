// Global shortcuts and key state against the real X server of the test desktop, driven by xdotool.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/hotkeys.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_own_shortcuts.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;

// Stands in for the main thread: jobs posted by the service wait here until the test runs them.
class MainQueue {
 public:
  MainThreadPoster poster() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
      }
      cv_.notify_all();
    };
  }
  // Runs posted jobs until `done()` or the deadline.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) return done();
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }
  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

void xdo(const std::string& args) {
  std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Caps Lock / Num Lock state as the server sees it.
unsigned lock_state(Display* d) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask;
}

class X11ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside tools/test-desktop.sh";
    svc = make_x11_global_shortcuts(main.poster());
  }
  ShortcutHandler recorder() {
    return [this](ShortcutState s) { events.push_back(s); };
  }
  bool wait_events(std::size_t n) {
    return main.run_until([&] { return events.size() >= n; }, 3000ms);
  }

  MainQueue main;
  std::shared_ptr<GlobalShortcuts> svc;
  std::vector<ShortcutState> events;
};

const std::vector<ShortcutState> kPressRelease = {ShortcutState::Pressed, ShortcutState::Released};

TEST_F(X11ShortcutsTest, HeldChordGivesOnePressAndOneRelease) {
  Shortcut ctrl_k{kModControl, KeyCode::KeyK};
  ASSERT_EQ(svc->register_shortcut(ctrl_k, recorder()), std::nullopt);
  xdo("keydown ctrl+k");
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events, std::vector<ShortcutState>{ShortcutState::Pressed});
  // Held past the server's auto-repeat delay: repeats must not show.
  main.run_for(1200ms);
  EXPECT_EQ(events.size(), 1u);
  xdo("keyup ctrl+k");
  ASSERT_TRUE(wait_events(2));
  main.run_for(300ms);
  EXPECT_EQ(events, kPressRelease);

  // Letting go of the modifier first also ends the chord, once.
  events.clear();
  xdo("keydown ctrl+k");
  ASSERT_TRUE(wait_events(1));
  xdo("keyup ctrl");
  ASSERT_TRUE(wait_events(2));
  xdo("keyup k");
  main.run_for(300ms);
  EXPECT_EQ(events, kPressRelease);
}

TEST_F(X11ShortcutsTest, CapsLockAndNumLockStillMatch) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Shortcut alt_j{kModAlt, KeyCode::KeyJ};
  ASSERT_EQ(svc->register_shortcut(alt_j, recorder()), std::nullopt);
  xdo("key Caps_Lock");
  EXPECT_TRUE(lock_state(d) & LockMask);
  xdo("key alt+j");
  ASSERT_TRUE(wait_events(2));
  xdo("key Num_Lock");
  xdo("key alt+j");
  ASSERT_TRUE(wait_events(4));
  xdo("key Caps_Lock");
  xdo("key alt+j");
  ASSERT_TRUE(wait_events(6));
  xdo("key Num_Lock");
  EXPECT_EQ(lock_state(d) & LockMask, 0u);
  main.run_for(200ms);
  EXPECT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], kPressRelease[i % 2]) << i;
  XCloseDisplay(d);
}

TEST_F(X11ShortcutsTest, ChordGrabbedByAnotherClientIsRefused) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  ::KeyCode kc = XKeysymToKeycode(other, XK_m);
  XGrabKey(other, kc, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  Shortcut ctrl_m{kModControl, KeyCode::KeyM};
  EXPECT_EQ(svc->register_shortcut(ctrl_m, recorder()), "This shortcut is already in use by another application.");
  EXPECT_EQ(svc->unregister_shortcut(ctrl_m), "Hotkey not registered");
  // Other chords still work on the same connection.
  Shortcut ctrl_n{kModControl, KeyCode::KeyN};
  ASSERT_EQ(svc->register_shortcut(ctrl_n, recorder()), std::nullopt);
  xdo("key ctrl+n");
  ASSERT_TRUE(wait_events(2));

  // Once the other program lets go, the chord can be taken.
  XUngrabKey(other, kc, ControlMask, DefaultRootWindow(other));
  XSync(other, False);
  EXPECT_EQ(svc->register_shortcut(ctrl_m, recorder()), std::nullopt);
  XCloseDisplay(other);
}

TEST_F(X11ShortcutsTest, NothingArrivesAfterUnregister) {
  Shortcut ctrl_u{kModControl, KeyCode::KeyU};
  ASSERT_EQ(svc->register_shortcut(ctrl_u, recorder()), std::nullopt);
  EXPECT_EQ(svc->register_shortcut(ctrl_u, recorder()), "Hotkey already registered");
  ASSERT_EQ(svc->unregister_shortcut(ctrl_u), std::nullopt);
  xdo("key ctrl+u");
  main.run_for(400ms);
  EXPECT_TRUE(events.empty());
  // And another client can now grab it.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  ::KeyCode kc = XKeysymToKeycode(other, XK_u);
  XGrabKey(other, kc, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_EQ(svc->register_shortcut(ctrl_u, recorder()), "This shortcut is already in use by another application.");
  XCloseDisplay(other);
}

// The program's typing binds characters to spare keycodes while it types, and every such change of the
// keyboard mapping reaches the shortcut service. Its chords must stay noted as the program's own all the while,
// on the keys they were taken on (Return too, while a lower spare keycode carries Return): a chord read as not
// the program's own for a moment is a chord the typing fires.
TEST_F(X11ShortcutsTest, ChordsStayNotedOnTheirKeysThroughKeyboardMappingChanges) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const ::KeyCode a = XKeysymToKeycode(d, XK_a), ret = XKeysymToKeycode(d, XK_Return);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  ::KeyCode spare = 0;
  {
    KeySym* syms = XGetKeyboardMapping(d, static_cast<::KeyCode>(min), max - min + 1, &per);
    for (int i = 0; i <= max - min && !spare; ++i) {
      bool empty = true;
      for (int j = 0; j < per; ++j) empty = empty && syms[i * per + j] == NoSymbol;
      if (empty) spare = static_cast<::KeyCode>(min + i);
    }
    XFree(syms);
  }
  ASSERT_NE(spare, 0) << "the keymap has no spare keycode";
  const auto bind = [&](KeySym ks) {
    KeySym pair[2] = {ks, ks};
    XChangeKeyboardMapping(d, spare, 2, pair, 1);
    XSync(d, False);
  };
  ASSERT_EQ(svc->register_shortcut(Shortcut{kModShift, KeyCode::KeyA}, recorder()), std::nullopt);
  ASSERT_EQ(svc->register_shortcut(Shortcut{kModShift, KeyCode::Enter}, recorder()), std::nullopt);
  ASSERT_TRUE(own_shortcut_holds(a, ShiftMask));
  ASSERT_TRUE(own_shortcut_holds(ret, ShiftMask));

  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread watch([&] {
    while (!stop.load()) {
      if (!own_shortcut_holds(a, ShiftMask) || !own_shortcut_holds(ret, ShiftMask)) ++misses;
      std::this_thread::yield();
    }
  });
  // After each change a chord typed by the user: the service has handled the change once that arrives.
  const KeySym binds[] = {XK_A, XK_Return, NoSymbol, XK_Return, XK_A, NoSymbol};
  for (KeySym ks : binds) {
    bind(ks);
    events.clear();
    xdo("key shift+a");
    ASSERT_TRUE(wait_events(2));
  }
  stop = true;
  watch.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(own_shortcut_holds(a, ShiftMask));
  EXPECT_TRUE(own_shortcut_holds(ret, ShiftMask));
  XCloseDisplay(d);
}

TEST(X11KeyState, ReportsHeldKeys) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  auto keys = make_x11_key_state();
  set_key_state_source(keys);
  EXPECT_FALSE(any_modifier_held());
  xdo("keydown shift");
  std::this_thread::sleep_for(50ms);
  KeysDown down = keys->keys_down();
  EXPECT_TRUE(down.test(vk::LShift));
  EXPECT_TRUE(down.test(vk::Shift));
  EXPECT_TRUE(modifier_is_held("Shift"));
  EXPECT_FALSE(modifier_is_held("ctrl"));
  xdo("keydown ctrl+k");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(hotkey_is_held(make_chord(kModControl, KeyCode::KeyK)));
  EXPECT_FALSE(hotkey_is_held(make_chord(kModAlt, KeyCode::KeyK)));
  xdo("keyup ctrl+k");
  xdo("keyup shift");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(any_modifier_held());
  EXPECT_TRUE(keys->keys_down().none());
  set_key_state_source(nullptr);
}

// A watcher polls every 16 ms for seconds at a time: while no key moves the reads must not go to the
// server each time, yet every press and release must show at the next read after it.
TEST(X11KeyState, ReadsBetweenKeyEventsDoNotAskTheServerYetSeeEveryChange) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  auto keys = make_x11_key_state();
  keys->keys_down();
  std::this_thread::sleep_for(50ms);
  keys->keys_down();
  const auto before = x11_key_state_server_queries(*keys);
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(keys->keys_down().none());
    std::this_thread::sleep_for(5ms);
  }
  // 150 ms of reads: at most one query for the answer's age limit.
  EXPECT_LE(x11_key_state_server_queries(*keys) - before, 1u);
  for (int round = 0; round < 5; ++round) {
    xdo("keydown ctrl");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(keys->keys_down().test(vk::Control)) << "round " << round;
    xdo("keyup ctrl");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(keys->keys_down().test(vk::Control)) << "round " << round;
  }
}

}  // namespace
}  // namespace talvenor
