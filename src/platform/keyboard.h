#pragma once
// Platform facility: the keyboard input synthesizer and the physical key state of the desktop.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace talvenor {

// The keys that typing sends or tests by themselves. The generic modifiers (Control, Alt, Shift) stand for
// either side: a generic one is down when either side is, and its key-up lifts only the sides that are down.
enum class Key : std::uint8_t {
  Control, LControl, RControl,
  Alt, LAlt, RAlt,
  Shift, LShift, RShift,
  LSuper, RSuper,
  Return, Space,
  C,  // the letter key C (for Ctrl+C)
};

struct KeyEvent {
  Key key;
  bool down;  // false: key up
  bool operator==(const KeyEvent&) const = default;
};

// What a typing run does between its keystrokes, so that no keystroke goes out while the user holds a key
// (it would reach the target as a shortcut, or fire one of the program's own chords). A synthesizer asks
// the gate of the calling thread, if it has one, before each keystroke, when none of its own keys is down,
// and hands it a reader of whether any key of the keyboard is down now. `pass` may wait; false means the
// run has stopped: the synthesizer sends nothing more for the calls that follow (`type_text` then fails
// with kKeystrokesStopped).
struct KeystrokeGate {
  virtual ~KeystrokeGate() = default;
  virtual bool pass(const std::function<bool()>& any_key_down) = 0;
  virtual bool stopped() const = 0;
};
inline constexpr const char* kKeystrokesStopped = "typing stopped while a key was held down";

// The gate of the typing run on the calling thread (null: none). The run's owner sets it before the run and
// clears it after; it is asked only by calls made on this thread.
void set_keystroke_gate_for_this_thread(KeystrokeGate* gate);
KeystrokeGate* keystroke_gate_of_this_thread();

// Synthesizes keyboard input into whatever window has the input focus. One instance may be used by one
// thread at a time through its own calls; implementations serialise their calls internally.
struct KeyboardSynth {
  virtual ~KeyboardSynth() = default;
  // Sends the events in order as one batch and returns once they are delivered to the window system.
  virtual void send_keys(std::span<const KeyEvent> events) = 0;
  // Types one character (a Unicode scalar value): a press and a release that produce exactly it.
  virtual void send_char(char32_t cp) = 0;
  // Types a whole text (UTF-8) so that the same characters arrive; returns after the events are sent.
  virtual Result<void> type_text(std::string_view utf8) = 0;
  // Announces text that is about to be typed (in one or more calls), so that the synthesizer can get ready
  // for its characters in few steps. Optional.
  virtual void prepare_text(std::string_view utf8) {}
  // Puts back any key binding that typing changed. Called when a typing run ends; also done on destruction.
  virtual void restore_keymap() = 0;
  // True while the key is physically down.
  virtual bool key_is_down(Key key) = 0;
  // Those of `keys` that are physically down, in the order given; implementations read them at one moment.
  virtual std::vector<Key> keys_down(std::span<const Key> keys) {
    std::vector<Key> down;
    for (Key k : keys)
      if (key_is_down(k)) down.push_back(k);
    return down;
  }
};

// Creates a synthesizer, or says why none can be made.
using KeyboardFactory = std::function<Result<std::unique_ptr<KeyboardSynth>>()>;

// Wiring: the program installs the real factory at start-up, tests install fakes.
void install_keyboard_factory(KeyboardFactory factory);
// A new synthesizer from the installed factory (a failure when none is installed or it fails).
Result<std::unique_ptr<KeyboardSynth>> create_keyboard_synth();
// The process-wide synthesizer, created on first use; null when it cannot be created (the reason is
// logged). Installing a factory drops the previous shared instance.
std::shared_ptr<KeyboardSynth> shared_keyboard_synth();

}  // namespace talvenor
