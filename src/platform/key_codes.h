#pragma once
// Plain key data shared by the hotkey code and the platform's keyboard facilities.
#include <cstdint>

namespace talvenor {

// The main key of a chord, named after the W3C UI Events `code` values.
enum class KeyCode : std::uint8_t {
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  Tab, Escape, Space, Enter, Backspace,
  F1,  // a key the chord parser never produces (kept so "no virtual key" has a case)
};

// Modifier flags of a chord.
inline constexpr std::uint32_t kModShift = 1u << 0;
inline constexpr std::uint32_t kModControl = 1u << 1;
inline constexpr std::uint32_t kModAlt = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;

// The identity the shortcut service gives a chord: modifiers in the high bits, key in the low byte.
constexpr std::uint32_t shortcut_id(std::uint32_t modifiers, KeyCode key) {
  return (modifiers << 8) | static_cast<std::uint32_t>(key);
}

// Virtual-key numbers used by the key-state facility (the desktop-neutral key numbering the hotkey
// code speaks).
namespace vk {
inline constexpr std::uint8_t Back = 0x08, Tab = 0x09, Return = 0x0D, Shift = 0x10, Control = 0x11,
                              Menu = 0x12, Escape = 0x1B, Space = 0x20, Left = 0x25, Up = 0x26, Right = 0x27,
                              Down = 0x28, Digit0 = 0x30, KeyA = 0x41, LWin = 0x5B, RWin = 0x5C, LShift = 0xA0,
                              RShift = 0xA1, LControl = 0xA2, RControl = 0xA3, LMenu = 0xA4, RMenu = 0xA5;
}  // namespace vk

}  // namespace talvenor
