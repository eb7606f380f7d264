#pragma once
// Hotkey chords and the process-wide hotkey slot records: parsing, virtual keys, key-state tests and the
// conflict check between the slots.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/capture_state.h"
#include "platform/global_shortcuts.h"

namespace talvenor {

enum class HotkeySlot { Activation, Assistant, Dictation, Repaste };
enum class HotkeyMode { Auto, Assistant, Dictation };

// "Smart Hotkey", "Direct Assistant hotkey", "Direct Dictation hotkey", "Repaste Last Interaction hotkey".
std::string_view slot_label(HotkeySlot slot);
// "Auto", "Assistant", "Dictation".
std::string_view mode_name(HotkeyMode mode);
// "This shortcut is already assigned to the <label>."
std::string conflict_text(HotkeySlot slot);

// First-key names: "alt"; "ctrl", "control"; "shift"; "meta", "super", "cmd", "command" (ASCII case
// ignored, no trimming). Nullopt: invalid.
std::optional<std::uint32_t> parse_hotkey_modifier(std::string_view name);
// Second-key names: digits, letters, arrows ("up" ...), "tab", "esc"/"escape", "space", "enter",
// "backspace". Nullopt: invalid.
std::optional<KeyCode> parse_hotkey_key(std::string_view name);
// The virtual key of a main key; none for keys outside the parser's vocabulary.
std::optional<std::uint8_t> key_code_to_vk(KeyCode key);

// The chord as the shortcut service takes it.
inline Shortcut to_shortcut(const HotkeyChord& c) { return Shortcut{c.modifiers, c.key}; }

// The physical key state used by the tests below. Installed once at start-up (tests install fakes);
// with none installed every key reads as up.
void set_key_state_source(std::shared_ptr<KeyStateSource> source);
std::shared_ptr<KeyStateSource> key_state_source();

// The keys down now, read once from the installed source (all up when none is installed).
KeysDown held_keys();

// True when the named modifier (first-key vocabulary) is physically down, either side. The second form tests
// a snapshot from `held_keys`, so that a poll testing several keys reads the keyboard once.
bool modifier_is_held(std::string_view name);
bool modifier_is_held(std::string_view name, const KeysDown& down);
// True when the chord's main key and every one of its modifiers are down.
bool hotkey_is_held(const HotkeyChord& chord);
// True when the one main key is down (read from the installed source; a key without a virtual key is up).
bool main_key_is_held(KeyCode key);
bool main_key_is_held(KeyCode key, const KeysDown& down);
// True when any Control, Shift, Alt or Super key is down.
bool any_modifier_held();

// The first slot (activation when enabled, then assistant, dictation, re-paste; the slot being set is
// skipped) whose chord equals `chord`. Each record's lock is taken alone.
std::optional<HotkeySlot> find_hotkey_conflict(HotkeySlot setting, const HotkeyChord& chord,
                                               const HotkeyState& activation, const AssistantHotkeyState& assistant,
                                               const DictationHotkeyState& dictation,
                                               const RepasteHotkeyState& repaste);

// Process-wide records of the hotkey code.
namespace flags {
inline std::atomic<bool> hotkey_capture_active{false};  // copy of HotkeyCaptureState for code without state access
}  // namespace flags

// The key names last given to a successful `set_assistant_hotkey` (first key, second key).
std::optional<std::pair<std::string, std::string>> assistant_hotkey_names();
void set_assistant_hotkey_names(std::optional<std::pair<std::string, std::string>> names);

// The chords registered by the last completed change.
std::vector<HotkeyChord> registered_hotkeys();
void store_registered_hotkeys(const std::vector<HotkeyChord>& chords);

}  // namespace talvenor
