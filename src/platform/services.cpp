// The installed platform facilities: set once by the program (or a test), read from any thread.
#include <mutex>

#include <fmt/format.h>

#include "lib/log.h"
#include "platform/clipboard.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"

namespace talvenor {
namespace {

// The accessors copy a pointer out under `mu`, so a caller's copy stays valid when another
// facility is installed later.
struct Installed {
  std::mutex mu;
  KeyboardFactory keyboard_factory;
  std::shared_ptr<KeyboardSynth> keyboard;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<ForegroundSource> foreground;
};

Installed& installed() {
  static Installed* i = new Installed;  // lives for the whole process: threads may still use it at exit
  return *i;
}

}  // namespace

namespace {
// Each thread has its own gate, null until that thread sets one. The pointer does not own: clear
// it with null before the gate is destroyed.
thread_local KeystrokeGate* t_keystroke_gate = nullptr;
}  // namespace

void set_keystroke_gate_for_this_thread(KeystrokeGate* gate) { t_keystroke_gate = gate; }
KeystrokeGate* keystroke_gate_of_this_thread() { return t_keystroke_gate; }

void install_keyboard_factory(KeyboardFactory factory) {
  auto& i = installed();
  std::lock_guard lock(i.mu);
  i.keyboard_factory = std::move(factory);
  // Drops the cached synthesizer so that the next `shared_keyboard_synth` builds one from the new
  // factory. Holders of the old one keep it.
  i.keyboard.reset();
}

Result<std::unique_ptr<KeyboardSynth>> create_keyboard_synth() {
  KeyboardFactory factory;
  {
    auto& i = installed();
    std::lock_guard lock(i.mu);
    // The factory is copied so that it runs after the lock is released and may take its time.
    factory = i.keyboard_factory;
  }
  if (!factory) return fail("no keyboard input synthesizer is available");
  return factory();
}

std::shared_ptr<KeyboardSynth> shared_keyboard_synth() {
  auto& i = installed();
  std::lock_guard lock(i.mu);
  if (i.keyboard) return i.keyboard;
  if (!i.keyboard_factory) {
    log_err("[type_text] no keyboard input synthesizer is available");
    return nullptr;
  }
  // Here the factory runs under the lock, so two threads cannot both build the shared synthesizer.
  // It must not call back into functions that take `mu`, which is not recursive. A failure is not
  // remembered: the next call tries again.
  auto made = i.keyboard_factory();
  if (!made.ok()) {
    log_err(fmt::format("[type_text] keyboard input synthesizer unavailable: {}", made.error()));
    return nullptr;
  }
  i.keyboard = std::shared_ptr<KeyboardSynth>(std::move(made.value()));
  return i.keyboard;
}

void install_clipboard(std::shared_ptr<Clipboard> clipboard) {
  auto& i = installed();
  std::lock_guard lock(i.mu);
  i.clipboard = std::move(clipboard);
}

std::shared_ptr<Clipboard> installed_clipboard() {
  auto& i = installed();
  std::lock_guard lock(i.mu);
  return i.clipboard;
}

void install_foreground_source(std::shared_ptr<ForegroundSource> source) {
  auto& i = installed();
  std::lock_guard lock(i.mu);
  i.foreground = std::move(source);
}

std::shared_ptr<ForegroundSource> installed_foreground_source() {
  auto& i = installed();
  std::lock_guard lock(i.mu);
  return i.foreground;
}

}  // namespace talvenor
