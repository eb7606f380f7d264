#pragma once
// Platform facilities: system-wide keyboard shortcuts and the physical key state.
#include <bitset>
#include <functional>
#include <optional>
#include <string>

#include "platform/key_codes.h"

namespace talvenor {

// One system-wide shortcut: modifier flags (kMod*) and one main key.
struct Shortcut {
  std::uint32_t modifiers = 0;
  KeyCode key = KeyCode::Space;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };
// Runs a job on the main thread later (the shell's run_on_main).
using MainThreadPoster = std::function<void(std::function<void()>)>;
using ShortcutHandler = std::function<void(ShortcutState)>;

// Registers shortcuts with the desktop. A registered shortcut's handler runs on the main thread once
// when the chord goes down and once when it comes up (key repeat while held gives no further calls).
// Any thread may call these.
struct GlobalShortcuts {
  virtual ~GlobalShortcuts() = default;
  // Nullopt on success, otherwise why the desktop refused it (for example another program holds it).
  virtual std::optional<std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  // Nullopt on success; an error when the shortcut was not registered.
  virtual std::optional<std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
};

// Which keys are physically down, indexed by virtual-key number (see `vk`).
using KeysDown = std::bitset<256>;

// Reads the physical keyboard. Callable from any thread, cheap enough to poll every 16 ms.
struct KeyStateSource {
  virtual ~KeyStateSource() = default;
  virtual KeysDown keys_down() = 0;
};

}  // namespace talvenor
