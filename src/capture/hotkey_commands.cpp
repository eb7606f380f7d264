// The hotkey commands of the front end: set, clear and refresh the voice chords, capture mode and the
// tutorial's slot unlock.
#include <span>

#include "capture/hotkey_registration.h"
#include "commands/dispatcher.h"
#include "core/core_state.h"

namespace talvenor {
namespace {

// Runs a command body only when the hotkey state objects exist; otherwise the reply carries the
// context's error and the body is not called.
Reply with_context(Invocation& in, const std::function<Reply(const HotkeyContext&)>& body) {
  auto ctx = hotkey_context(in.app());
  if (!ctx) return Reply::failure(ctx.error());
  return body(ctx.value());
}

// Shared by the three voice slots. The key names are read before the context is built, so a bad
// argument is reported first; whether they form a valid, free chord is decided in set_slot_hotkey.
Reply set_hotkey(Invocation& in, HotkeySlot slot) {
  std::string first, second;
  if (!in.text("firstKey", first) || !in.text("secondKey", second)) return in.failure();
  return with_context(in, [&](const HotkeyContext& ctx) { return Reply::from(set_slot_hotkey(ctx, slot, first, second)); });
}

// Clearing an already empty slot also replies with null, so the front end can repeat the call.
Reply clear_hotkey(Invocation& in, HotkeySlot slot) {
  return with_context(in, [&](const HotkeyContext& ctx) {
    clear_slot_hotkey(ctx, slot);
    return Reply::null();
  });
}

Reply set_assistant_hotkey(Invocation& in) { return set_hotkey(in, HotkeySlot::Assistant); }
Reply set_dictation_hotkey(Invocation& in) { return set_hotkey(in, HotkeySlot::Dictation); }
Reply set_repaste_hotkey(Invocation& in) { return set_hotkey(in, HotkeySlot::Repaste); }
Reply clear_assistant_hotkey(Invocation& in) { return clear_hotkey(in, HotkeySlot::Assistant); }
Reply clear_dictation_hotkey(Invocation& in) { return clear_hotkey(in, HotkeySlot::Dictation); }
Reply clear_repaste_hotkey(Invocation& in) { return clear_hotkey(in, HotkeySlot::Repaste); }

Reply clear_all_voice_hotkeys(Invocation& in) {
  return with_context(in, [&](const HotkeyContext& ctx) {
    // Slots are cleared one after another, not as one step: each call locks its own record and
    // rewrites the registered list, so another thread can see some slots cleared and others still
    // set.
    for (HotkeySlot slot : {HotkeySlot::Assistant, HotkeySlot::Dictation, HotkeySlot::Repaste})
      clear_slot_hotkey(ctx, slot);
    return Reply::null();
  });
}

Reply refresh_voice_hotkeys_cmd(Invocation& in) {
  return with_context(in, [&](const HotkeyContext& ctx) { return Reply::from(refresh_voice_hotkeys(ctx)); });
}

// Both key names must be present, but neither is stored: the one effect is to unregister the
// activation chord if it is marked as registered.
Reply set_activation_hotkey(Invocation& in) {
  std::string first, second;
  if (!in.text("firstKey", first) || !in.text("secondKey", second)) return in.failure();
  return with_context(in, [&](const HotkeyContext& ctx) {
    unregister_activation_hotkey(ctx);
    return Reply::null();
  });
}

// The argument has to be a boolean, yet true and false have the same effect.
Reply set_hotkey_enabled(Invocation& in) {
  bool enabled = false;
  if (!in.boolean("enabled", enabled)) return in.failure();
  return with_context(in, [&](const HotkeyContext& ctx) {
    {
      // This scope ends before the next call because unregister_activation_hotkey locks the same
      // non-recursive mutex; holding it across the call would deadlock.
      std::lock_guard lock(ctx.activation->mu);
      ctx.activation->enabled = false;  // the activation chord is never turned on
    }
    unregister_activation_hotkey(ctx);
    return Reply::null();
  });
}

// The capture state is fetched here because HotkeyContext does not carry it.
Reply set_hotkey_capture_mode_cmd(Invocation& in) {
  bool active = false;
  std::shared_ptr<HotkeyCaptureState> capture;
  if (!in.boolean("active", active) || !in.state("state", capture)) return in.failure();
  return with_context(in, [&](const HotkeyContext& ctx) {
    return Reply::from(set_hotkey_capture_mode(ctx, *capture, active));
  });
}

Reply unlock_tutorial_hotkey_slot(Invocation& in) {
  std::string slot;
  if (!in.text("slot", slot)) return in.failure();
  // Lowers ASCII letters only, so "Dictation" and "DICTATION" both match below.
  for (char& c : slot)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // One bit per slot, so unlocks add up: dictation then assistant gives 1 | 2 = 3. An unknown name
  // gives 0 and is ignored, still with a null reply.
  std::uint8_t bit = slot == "dictation" ? 1 : slot == "assistant" ? 2 : slot == "repaste" ? 4 : 0;
  // The atomic OR keeps bits that other calls have set and makes a repeated unlock harmless.
  if (bit) flags::tutorial_hotkey_slots.fetch_or(bit);
  return Reply::null();
}

// The names here are what the front end calls, so renaming one breaks its callers even though the
// code still compiles.
const CommandEntry kHotkeyCommands[] = {
    {"set_assistant_hotkey", CommandKind::Sync, set_assistant_hotkey},
    {"set_dictation_hotkey", CommandKind::Sync, set_dictation_hotkey},
    {"set_repaste_hotkey", CommandKind::Sync, set_repaste_hotkey},
    {"clear_assistant_hotkey", CommandKind::Sync, clear_assistant_hotkey},
    {"clear_dictation_hotkey", CommandKind::Sync, clear_dictation_hotkey},
    {"clear_repaste_hotkey", CommandKind::Sync, clear_repaste_hotkey},
    {"clear_all_voice_hotkeys", CommandKind::Sync, clear_all_voice_hotkeys},
    {"refresh_voice_hotkeys", CommandKind::Sync, refresh_voice_hotkeys_cmd},
    {"set_activation_hotkey", CommandKind::Sync, set_activation_hotkey},
    {"set_hotkey_enabled", CommandKind::Sync, set_hotkey_enabled},
    {"set_hotkey_capture_mode", CommandKind::Sync, set_hotkey_capture_mode_cmd},
    {"unlock_tutorial_hotkey_slot", CommandKind::Sync, unlock_tutorial_hotkey_slot},
};

}  // namespace

// The span points into a static array, so it stays valid for the life of the process.
std::span<const CommandEntry> hotkey_commands() { return kHotkeyCommands; }

}  // namespace talvenor
