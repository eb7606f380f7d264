#pragma once
// Test doubles of the keyboard synthesizer, the clipboard and the foreground window.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"
#include "output/typing.h"

namespace talvenor::testing {

// Records every call and every pause in one ordered log, as readable lines:
//   "keys Shift+ Return+ Return- Shift-", "char é", "text Héllo ", "pause 18", "restore".
// Keys in `held` count as physically down until a key-up for them is sent. Every keystroke passes the
// calling thread's keystroke gate, which sees a key of `held` or `pressed` as down.
class FakeKeyboard : public KeyboardSynth {
 public:
  void send_keys(std::span<const KeyEvent> events) override;
  void send_char(char32_t cp) override;
  Result<void> type_text(std::string_view utf8) override;
  void restore_keymap() override;
  bool key_is_down(Key key) override;

  // The timing that writes its pauses into this log.
  TypingTiming timing();

  std::vector<std::string> log;
  std::set<Key> held;
  std::set<Key> pressed;  // held by the user's own keyboard: down until the test lifts them, whatever we send
  std::function<void()> before_typing;  // called (without the lock) before each character or text is typed
  std::optional<std::string> fail_text;  // type_text fails when the piece equals it
  std::string typed;                     // what a window would have received (line breaks as "\n")
  std::mutex mu;

 private:
  // The keystroke gate of the calling thread, asked as a synthesizer does before each keystroke ("stopped"
  // in the log when it stops the run).
  bool through_gate();
};

std::string key_name(Key k);

class FakeClipboard : public Clipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mu);
    return text;
  }
  bool set_text(std::string_view utf8) override {
    std::lock_guard lock(mu);
    if (fail_writes) return false;
    text = std::string(utf8);
    return true;
  }
  bool holds_non_text() override {
    std::lock_guard lock(mu);
    return non_text;
  }
  std::optional<std::string> read_primary_text(long owner_pid) override {
    std::lock_guard lock(mu);
    if (!primary || primary_owner != owner_pid) return std::nullopt;
    return primary;
  }
  std::mutex mu;
  std::optional<std::string> text;
  bool fail_writes = false;
  bool non_text = false;                 // holds an image or files instead of text
  std::optional<std::string> primary;    // the PRIMARY selection
  long primary_owner = -1;               // the process that owns it
};

class FakeForeground : public ForegroundSource {
 public:
  std::optional<ForegroundWindow> foreground() override { return window; }
  std::optional<ForegroundWindow> window;
};

}  // namespace talvenor::testing
