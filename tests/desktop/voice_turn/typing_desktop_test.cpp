// Typing, clipboard and foreground identity against a real GTK window under the test desktop (X server,
// openbox). Run with: tools/test-desktop.sh run --wm -- build-<dir>/talvenor_desktop_tests
#include <gtest/gtest.h>
// X11 after GoogleTest: Xlib's `None` macro clashes with GoogleTest's own names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <spawn.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "commands/dispatcher.h"
#include "desktop/voice_turn/target_window.h"
#include "platform/linux/ewmh_foreground.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/xtest_keyboard.h"
#include "output/clipboard_text.h"
#include "context/foreground_identity.h"
#include "output/typing.h"

extern char** environ;

namespace talvenor {
namespace {

using testing::TargetWindow;

const std::string kScript = TALVENOR_SOURCE_DIR "/tests/desktop/voice_turn/typing_target.py";

// A GTK main loop on a thread of its own: the clipboard's owner must keep running.
class GtkLoop : public ::testing::Environment {
 public:
  void SetUp() override {
    // Only for the suites of this file: other desktop tests run a GTK loop of their own on the main thread,
    // and two loops in one process break GTK.
    if (!selected("TypingDesktopTest") && !selected("ClipboardDesktopTest") && !selected("ContextCaptureDesktop")) return;
    thread_ = std::thread([this] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      {
        std::lock_guard lock(mu_);
        ready_ = true;
        ok_ = ok;
      }
      cv_.notify_all();
      if (ok) gtk_main();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
    if (!ok_) return;
    install_clipboard(make_gtk_clipboard());
    install_foreground_source(make_ewmh_foreground_source());
    install_keyboard_factory([] { return create_xtest_keyboard(); });
  }
  static bool selected(const char* suite) {
    auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* ts = unit->GetTestSuite(i);
      if (std::string(ts->name()) == suite && ts->test_to_run_count() > 0) return true;
    }
    return false;
  }
  void TearDown() override {
    if (ok_) g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, ok_ = false;
};
const auto* const kLoop = ::testing::AddGlobalTestEnvironment(new GtkLoop);

std::vector<KeySym> keymap(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<::KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  return out;
}

class TypingDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display: run inside tools/test-desktop.sh run --wm";
    dir_ = std::filesystem::temp_directory_path() / ("talvenor-typing-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    target_ = TargetWindow::launch(kScript, dir_);
    ASSERT_TRUE(target_) << "the typing target did not start";
    ASSERT_TRUE(target_->focus(d_)) << "the typing target never got the input focus";
  }
  void TearDown() override {
    target_.reset();
    std::system("timeout 5 xdotool keyup ctrl shift d F12 >/dev/null 2>&1");
    if (d_) XCloseDisplay(d_);
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<KeyboardSynth> synth() {
    auto made = create_xtest_keyboard();
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made.value()) : nullptr;
  }

  Display* d_ = nullptr;
  std::filesystem::path dir_;
  std::unique_ptr<TargetWindow> target_;
};

TEST_F(TypingDesktopTest, DictationArrivesExactlyAndTheKeymapIsPutBack) {
  const std::string text = "Héllo wörld — ✓ 日本 ÀÉÎ 😀\nsecond line";
  const auto before = keymap(d_);
  auto kb = synth();
  ASSERT_TRUE(kb);
  type_dictation_text(*kb, text);
  EXPECT_EQ(target_->wait_for(text), text);
  kb.reset();
  EXPECT_EQ(keymap(d_), before);
}

TEST_F(TypingDesktopTest, LongMixedTextThroughBothEngines) {
  // More distinct characters outside the keymap than there are spare keycodes: bindings are recycled.
  const std::string text =
      "Ünïcödé “quotes” € ß ñ ÀÉÎÕÜ ĀĒĪŌŪ ąęłńśźż ΑΒΓΔΕ αβγδε АБВГД абвгд 日本語の文章 😀🎉✓✗\nline two{line:2}end";
  const std::string rendered =
      "Ünïcödé “quotes” € ß ñ ÀÉÎÕÜ ĀĒĪŌŪ ąęłńśźż ΑΒΓΔΕ αβγδε АБВГД абвгд 日本語の文章 😀🎉✓✗\nline two\n\nend";
  const auto before = keymap(d_);
  auto kb = synth();
  ASSERT_TRUE(kb);
  TypingTiming fast;
  fast.pause = [](std::chrono::milliseconds) {};
  type_dictation_text(*kb, text, fast);
  EXPECT_EQ(target_->wait_for(rendered), rendered);

  const std::string more = " + 🙂 ÅØÆ ¿¡";
  type_unicode_text(*kb, more, fast);
  EXPECT_EQ(target_->wait_for(rendered + more), rendered + more);
  EXPECT_EQ(keymap(d_), before);
}

// A busy application reads the keys waiting in its queue late, with the keymap it fetches when it gets to
// them. A text with many times more distinct characters outside the keymap than there are spare keycodes,
// repeated so that every spare keycode carries several characters in turn, still arrives exactly through both
// engines, with no pauses, in a window that takes 4 ms over every key press.
TEST_F(TypingDesktopTest, MixedScriptRunLongerThanTheSpareKeycodesIntoALaggingWindow) {
  target_.reset();
  target_ = TargetWindow::launch(kScript, dir_, {"--lag", "4"});
  ASSERT_TRUE(target_) << "the typing target did not start";
  ASSERT_TRUE(target_->focus(d_)) << "the typing target never got the input focus";
  const std::string words = "Héllo wörld — ✓ 日本語 ÀÉÎÕÜ ĀĒĪŌŪ ąęłńśźż ΑΒΓΔΕ αβγδε АБВГД абвгд “quotes” €100 😀🎉 ßñç 漢字かな ŁÓDŹ";
  const std::string text = words + " " + words + "\n" + words;
  const std::string more = " " + words + " " + words;

  const auto before = keymap(d_);
  int min = 0, max = 0;
  XDisplayKeycodes(d_, &min, &max);
  const std::size_t per = before.size() / static_cast<std::size_t>(max - min + 1);
  int spare = 0;
  for (std::size_t k = 0; k < before.size(); k += per)
    spare += std::all_of(before.begin() + k, before.begin() + k + per, [](KeySym s) { return s == NoSymbol; });
  ASSERT_LT(spare * 2, 59) << "the words hold 59 distinct characters outside the keymap, which must need re-binding";

  auto kb = synth();
  ASSERT_TRUE(kb);
  TypingTiming fast;
  fast.pause = [](std::chrono::milliseconds) {};
  type_dictation_text(*kb, text, fast);
  type_unicode_text(*kb, more, fast);
  EXPECT_EQ(target_->wait_for(text + more, std::chrono::seconds(30)), text + more);
  EXPECT_EQ(keymap(d_), before);
}

TEST_F(TypingDesktopTest, LineBreakIsShiftReturn) {
  auto kb = synth();
  ASSERT_TRUE(kb);
  type_unicode_text(*kb, "one\r\ntwo\nthree");
  EXPECT_EQ(target_->wait_for("one\ntwo\nthree"), "one\ntwo\nthree");
}

TEST_F(TypingDesktopTest, HeldCtrlShiftAreLiftedBeforeTyping) {
  ASSERT_EQ(std::system("timeout 5 xdotool keydown ctrl shift"), 0);
  auto kb = synth();
  ASSERT_TRUE(kb);
  EXPECT_TRUE(kb->key_is_down(Key::Control));
  EXPECT_TRUE(kb->key_is_down(Key::LShift));
  release_held_modifiers(*kb);
  EXPECT_FALSE(kb->key_is_down(Key::Control));
  EXPECT_FALSE(kb->key_is_down(Key::Shift));
  type_dictation_text(*kb, "abc ✓ x");
  EXPECT_EQ(target_->wait_for("abc ✓ x"), "abc ✓ x");

  // The per-character engine lifts them by itself.
  ASSERT_EQ(std::system("timeout 5 xdotool keydown ctrl"), 0);
  type_unicode_text(*kb, " yz");
  EXPECT_EQ(target_->wait_for("abc ✓ x yz"), "abc ✓ x yz");
}

// A global shortcut holds a passive grab of the keyboard from its key's press to that key's release. When the
// chord's modifier comes up first, the chord counts as released and the reply may be typed at once, while the
// shortcut's key is still down: keys sent then go to the grab's owner, not to the focused window. Typing waits
// for that key to come up.
TEST_F(TypingDesktopTest, TypingWaitsForAShortcutKeyStillDown) {
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  const ::KeyCode d = XKeysymToKeycode(grabber, XK_d);
  XGrabKey(grabber, d, ControlMask, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync);
  XSync(grabber, False);
  ASSERT_EQ(std::system("timeout 5 xdotool keydown ctrl+d"), 0);
  ASSERT_EQ(std::system("timeout 5 xdotool keyup ctrl"), 0);
  auto kb = synth();
  ASSERT_TRUE(kb);
  std::thread typing([&] { type_dictation_text(*kb, "Hello from Talvenor."); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int up = std::system("timeout 5 xdotool keyup d");
  typing.join();
  EXPECT_EQ(up, 0);
  EXPECT_EQ(target_->wait_for("Hello from Talvenor."), "Hello from Talvenor.");
  XCloseDisplay(grabber);
}

// A key that stays down (stuck, or held on purpose) delays typing only for the bounded wait.
TEST_F(TypingDesktopTest, AKeyHeldPastTheWaitDoesNotStopTyping) {
  ASSERT_EQ(std::system("timeout 5 xdotool keydown F12"), 0);
  XTestKeyboardOptions options;
  options.keys_up_wait = std::chrono::milliseconds(300);
  auto made = create_xtest_keyboard(options);
  ASSERT_TRUE(made.ok());
  type_dictation_text(*made.value(), "typed anyway");
  EXPECT_EQ(target_->wait_for("typed anyway"), "typed anyway");
  EXPECT_EQ(std::system("timeout 5 xdotool keyup F12"), 0);
}

// The user presses Ctrl while a run types and holds it: nothing reaches the window meanwhile (it would be a
// shortcut there), and the rest follows once Ctrl is up, exactly and once.
TEST_F(TypingDesktopTest, ARunPausesWhileTheUserHoldsAKey) {
  auto kb = synth();
  ASSERT_TRUE(kb);
  std::string text;
  for (int i = 0; i < 12; ++i) text += "Select all, cut, paste and undo: a dozen shortcuts under Ctrl. ";
  text.pop_back();
  auto typed = queue_typing(std::shared_ptr<KeyboardSynth>(std::move(kb)),
                            [&](KeyboardSynth& s) { type_dictation_text(s, text); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (target_->text().size() < 40 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(std::system("timeout 5 xdotool keydown ctrl"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t settled = target_->text().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t at_release = target_->text().size();
  ASSERT_EQ(std::system("timeout 5 xdotool keyup ctrl"), 0);
  typed.wait();
  EXPECT_LT(settled, text.size() - 100) << "typing was still under way when Ctrl went down";
  EXPECT_EQ(at_release, settled) << "keys were typed while Ctrl was down";
  EXPECT_EQ(target_->wait_for(text), text);
}

// The program's own chords: typing a capital A or a line break must neither fire Shift+A or Shift+Enter nor
// lose the character to the chord's grab of the keyboard.
TEST_F(TypingDesktopTest, TypingGoesRoundTheProgramsOwnChords) {
  std::atomic<int> fired{0};
  auto shortcuts = make_x11_global_shortcuts([&](std::function<void()>) { ++fired; });
  for (talvenor::KeyCode key : {talvenor::KeyCode::KeyA, talvenor::KeyCode::Enter})
    ASSERT_EQ(shortcuts->register_shortcut(Shortcut{kModShift, key}, [](ShortcutState) {}), std::nullopt);
  auto kb = synth();
  ASSERT_TRUE(kb);
  const std::string text = "An Apple A day\nAnd Another";
  queue_typing(std::shared_ptr<KeyboardSynth>(std::move(kb)), [&](KeyboardSynth& s) {
    type_dictation_text(s, text);
    type_unicode_text(s, "\nA!");
  }).wait();
  EXPECT_EQ(target_->wait_for(text + "\nA!"), text + "\nA!");
  // The chords still work for the user.
  ASSERT_EQ(std::system("timeout 5 xdotool key shift+a"), 0);
  for (int i = 0; i < 150 && fired.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fired.load(), 2);  // the user's press and release, nothing of the typing
  EXPECT_EQ(target_->text(), text + "\nA!");
}

TEST_F(TypingDesktopTest, ForegroundIdentityOfTheTarget) {
  auto source = make_ewmh_foreground_source();
  auto w = source->foreground();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Typing target ✓");
  EXPECT_EQ(w->window_class, "Typing-target");
  EXPECT_EQ(w->pid, target_->pid());
  EXPECT_NE(w->exe_path.find("python3"), std::string::npos) << w->exe_path;
  EXPECT_FALSE(w->is_self);
  EXPECT_EQ(foreground_app_identity(), "Typing-target | Typing target ✓");

  // With the window gone the window manager has nothing active.
  target_->close_window();
  std::string identity;
  for (int i = 0; i < 100 && (identity = foreground_app_identity()) != "unknown"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(identity, "unknown");
}

// ---- clipboard ----

class ClipboardDesktopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (xclip_ > 0) {
      kill(xclip_, SIGTERM);
      waitpid(xclip_, nullptr, 0);
    }
  }
  // Puts text on the clipboard with xclip (in the foreground, stopped by its process id).
  void xclip_in(const std::string& text) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    const char* argv[] = {"xclip", "-quiet", "-i", "-selection", "clipboard", nullptr};
    ASSERT_EQ(posix_spawnp(&xclip_, "xclip", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
  }
  pid_t xclip_ = -1;
};

TEST_F(ClipboardDesktopTest, WriteCommandThenXclipReadsTheSameText) {
  const std::string text = "Héllo wörld — ✓ 日本 😀\nsecond line";
  // The command runs on this thread: the clipboard call is handed to the GTK loop's thread.
  std::optional<Reply> reply;
  CommandCall c{"write_clipboard_text", {{"text", text}}, false, nullptr, "main", [&](Reply r) { reply = r; }};
  ASSERT_TRUE(dispatch_ipc_command(c));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, Reply::Kind::Value);
  EXPECT_EQ(testing::run_capture("timeout 5 xclip -o -selection clipboard"), text);
  EXPECT_EQ(read_clipboard_text(), text);

  ASSERT_TRUE(set_clipboard_text(""));
  EXPECT_EQ(read_clipboard_text(), "");
}

TEST_F(ClipboardDesktopTest, ReadsWhatAnotherProgramPutThere) {
  const std::string text = "from xclip: ÀÉÎ ✓ 日本";
  xclip_in(text);
  std::optional<std::string> got;
  for (int i = 0; i < 50 && got != text; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = read_clipboard_text();
  }
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace talvenor
