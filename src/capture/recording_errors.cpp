/*
 * Forwards error text to the windows and turns Auto into a concrete route by the clock's parity.
 */
#include <chrono>

#include "capture/voice_turn_port.h"
#include "platform/app.h"

namespace talvenor {

void emit_action_error(AppHandle& app, const std::string& text) { app.emit("action-error", {{"text", text}}); }

HotkeyMode pick_test_route(HotkeyMode mode) {
  if (mode != HotkeyMode::Auto) return mode;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (ns < 0) return HotkeyMode::Dictation;
  // A sub-second part of 250 ns gives Dictation, 251 gives Assistant.
  return (ns % 1'000'000'000) % 2 == 0 ? HotkeyMode::Dictation : HotkeyMode::Assistant;
}

}  // namespace talvenor
