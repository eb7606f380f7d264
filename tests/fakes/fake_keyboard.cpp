/*
 * Simulates a keyboard together with the window that receives its keys: calls go into `log`, and
 * text that would arrive goes into `typed`. Typing first runs the test's hook, then asks the
 * thread's gate, and only then takes the lock and looks at the modifiers. A held Ctrl, Alt or
 * Super from `pressed` swallows the text as a shortcut. The hook and the gate check must run
 * without `mu`, because the gate's callback locks it.
 */
#include "fakes/fake_keyboard.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/utf8.h"

namespace talvenor::testing {

std::string key_name(Key k) {
  switch (k) {
    case Key::Control: return "Ctrl";
    case Key::LControl: return "LCtrl";
    case Key::RControl: return "RCtrl";
    case Key::Alt: return "Alt";
    case Key::LAlt: return "LAlt";
    case Key::RAlt: return "RAlt";
    case Key::Shift: return "Shift";
    case Key::LShift: return "LShift";
    case Key::RShift: return "RShift";
    case Key::LSuper: return "LSuper";
    case Key::RSuper: return "RSuper";
    case Key::Return: return "Return";
    case Key::Space: return "Space";
    case Key::C: return "C";
  }
  return "?";
}

namespace {
// The generic modifiers and the sides they stand for.
bool covers(Key generic, Key k) {
  // Works one way: Control covers LControl, but LControl does not cover Control. Super has no
  // generic key here, so callers test both sides.
  switch (generic) {
    case Key::Control: return k == Key::Control || k == Key::LControl || k == Key::RControl;
    case Key::Alt: return k == Key::Alt || k == Key::LAlt || k == Key::RAlt;
    case Key::Shift: return k == Key::Shift || k == Key::LShift || k == Key::RShift;
    default: return k == generic;
  }
}
}  // namespace

bool FakeKeyboard::through_gate() {
  KeystrokeGate* gate = keystroke_gate_of_this_thread();
  // A thread without a gate types freely.
  if (!gate) return true;
  const bool passed = gate->pass([this] {
    std::lock_guard lock(mu);
    return !held.empty() || !pressed.empty();
  });
  if (!passed) {
    std::lock_guard lock(mu);
    log.push_back("stopped");
  }
  return passed;
}

void FakeKeyboard::send_keys(std::span<const KeyEvent> events) {
  // The gate is asked only when the batch presses something. A batch of releases alone gets
  // through even after a stop, so keys can still be lifted.
  if (std::any_of(events.begin(), events.end(), [](const KeyEvent& e) { return e.down; }) && !through_gate()) return;
  std::lock_guard lock(mu);
  std::string line = "keys";
  bool shift = false;
  for (const KeyEvent& e : events) {
    line += fmt::format(" {}{}", key_name(e.key), e.down ? "+" : "-");
    if (e.key == Key::Shift) shift = e.down;
    // Shift+ Return+ types a line break, while Return+ without Shift leaves a visible marker in
    // `typed`. Only the generic Shift counts, and only within this batch.
    if (e.key == Key::Return && e.down) typed += shift ? "\n" : "<bare Return>";
    if (e.key == Key::Space && e.down) typed += " ";
    // A generic release lifts both sides, so Ctrl- removes LControl and RControl from `held`. Keys
    // in `pressed` stay down.
    if (!e.down)
      for (auto it = held.begin(); it != held.end();) it = covers(e.key, *it) ? held.erase(it) : std::next(it);
  }
  log.push_back(line);
}

void FakeKeyboard::send_char(char32_t cp) {
  // Runs before the gate, so the hook can press a key or stop the run just ahead of this
  // character.
  if (before_typing) before_typing();
  if (!through_gate()) return;
  std::lock_guard lock(mu);
  for (Key k : pressed)
    if (covers(Key::Control, k) || covers(Key::Alt, k) || k == Key::LSuper || k == Key::RSuper) {
      log.push_back("shortcut");  // the target takes it for a shortcut: nothing is typed
      return;
    }
  std::string s;
  utf8::append(s, cp);
  log.push_back("char " + s);
  typed += s;
}

Result<void> FakeKeyboard::type_text(std::string_view utf8) {
  if (before_typing) before_typing();
  if (!through_gate()) return fail(kKeystrokesStopped);
  std::lock_guard lock(mu);
  // Logged before the outcome is known, so swallowed and failing pieces appear in the log as well.
  log.push_back("text " + std::string(utf8));
  // Swallowed text still returns success, as the sender cannot tell. This check comes before
  // `fail_text`, so a held modifier hides that failure.
  for (Key k : pressed)
    if (covers(Key::Control, k) || covers(Key::Alt, k) || k == Key::LSuper || k == Key::RSuper)
      return {};  // the target takes the keys for shortcuts: nothing is typed
  if (fail_text && *fail_text == utf8) return fail("cannot type");
  typed += utf8;
  return {};
}

void FakeKeyboard::restore_keymap() {
  std::lock_guard lock(mu);
  log.push_back("restore");
}

bool FakeKeyboard::key_is_down(Key key) {
  std::lock_guard lock(mu);
  for (Key k : held)
    if (covers(key, k)) return true;
  for (Key k : pressed)
    if (covers(key, k)) return true;
  return false;
}

TypingTiming FakeKeyboard::timing() {
  TypingTiming t;
  // Logs the pause without sleeping. The lambda keeps `this`, so the timing must not outlive the
  // keyboard.
  t.pause = [this](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    log.push_back(fmt::format("pause {}", d.count()));
  };
  return t;
}

}  // namespace talvenor::testing
