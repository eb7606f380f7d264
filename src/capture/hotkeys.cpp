/*
 * Turns hotkey names into modifier bits and key codes, and answers whether a chord or key is
 * physically held. Every key test works on one snapshot from the installed key-state source,
 * mapping key codes to virtual keys and accepting the left, right or generic form of a modifier.
 * The conflict check looks through the four slot records under their own locks. The remaining
 * functions guard small process-wide values, each behind its own mutex and handed out by copy, so
 * no caller keeps a reference into shared state.
 */
#include "capture/hotkeys.h"

#include <array>
#include <mutex>

namespace talvenor {
namespace {

// Changes the bytes 'A' to 'Z' only, so the result does not depend on the locale and the bytes of
// a UTF-8 name outside ASCII stay as they are. "Ctrl" becomes "ctrl".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::mutex g_key_state_mu;
std::shared_ptr<KeyStateSource> g_key_state;

// Holds its own reference to the source while reading, so a concurrent `set_key_state_source`
// cannot destroy it mid-call. The read itself runs after the mutex is released.
KeysDown snapshot() {
  auto src = key_state_source();
  return src ? src->keys_down() : KeysDown{};
}

bool any_of(const KeysDown& down, std::initializer_list<std::uint8_t> keys) {
  for (auto k : keys)
    if (down.test(k)) return true;
  return false;
}

// Each list holds the side-independent code and both sided codes, so a modifier counts as down
// whichever of them the source reports. Super has just the two sided codes.
constexpr std::initializer_list<std::uint8_t> kCtrlKeys = {vk::Control, vk::LControl, vk::RControl};
constexpr std::initializer_list<std::uint8_t> kShiftKeys = {vk::Shift, vk::LShift, vk::RShift};
constexpr std::initializer_list<std::uint8_t> kAltKeys = {vk::Menu, vk::LMenu, vk::RMenu};
constexpr std::initializer_list<std::uint8_t> kSuperKeys = {vk::LWin, vk::RWin};

std::mutex g_names_mu;
std::optional<std::pair<std::string, std::string>> g_names;
std::mutex g_registered_mu;
std::vector<HotkeyChord> g_registered;

template <class Record>
bool slot_holds(const Record& r, const HotkeyChord& chord) {
  // The record is const here, so its mutex has to be mutable. A slot without a chord matches
  // nothing.
  std::lock_guard lock(r.mu);
  return r.chord && *r.chord == chord;
}

}  // namespace

std::string_view slot_label(HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Activation: return "Smart Hotkey";
    case HotkeySlot::Assistant: return "Direct Assistant hotkey";
    case HotkeySlot::Dictation: return "Direct Dictation hotkey";
    case HotkeySlot::Repaste: return "Repaste Last Interaction hotkey";
  }
  // Reached only for a value outside the enumerators; `conflict_text` would then name an empty
  // label.
  return "";
}

std::string_view mode_name(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::Auto: return "Auto";
    case HotkeyMode::Assistant: return "Assistant";
    case HotkeyMode::Dictation: return "Dictation";
  }
  return "";
}

std::string conflict_text(HotkeySlot slot) {
  return "This shortcut is already assigned to the " + std::string(slot_label(slot)) + ".";
}

std::optional<std::uint32_t> parse_hotkey_modifier(std::string_view name) {
  std::string n = ascii_lower(name);
  // The whole name must match: " ctrl" or "ctrl+" yields nullopt, because nothing is trimmed or
  // split.
  if (n == "alt") return kModAlt;
  if (n == "ctrl" || n == "control") return kModControl;
  if (n == "shift") return kModShift;
  if (n == "meta" || n == "super" || n == "cmd" || n == "command") return kModSuper;
  return std::nullopt;
}

std::optional<KeyCode> parse_hotkey_key(std::string_view name) {
  std::string n = ascii_lower(name);
  // Relies on the digit enumerators being consecutive: "7" gives Digit0 + 7. The letters below
  // need the same, so "c" gives KeyA + 2.
  if (n.size() == 1 && n[0] >= '0' && n[0] <= '9')
    return static_cast<KeyCode>(static_cast<int>(KeyCode::Digit0) + (n[0] - '0'));
  if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z')
    return static_cast<KeyCode>(static_cast<int>(KeyCode::KeyA) + (n[0] - 'a'));
  static const std::array<std::pair<std::string_view, KeyCode>, 10> named = {{
      {"up", KeyCode::ArrowUp},
      {"down", KeyCode::ArrowDown},
      {"left", KeyCode::ArrowLeft},
      {"right", KeyCode::ArrowRight},
      {"tab", KeyCode::Tab},
      {"esc", KeyCode::Escape},
      {"escape", KeyCode::Escape},
      {"space", KeyCode::Space},
      {"enter", KeyCode::Enter},
      {"backspace", KeyCode::Backspace},
  }};
  for (const auto& [word, key] : named)
    if (n == word) return key;
  return std::nullopt;
}

// The ranges are mapped by offset, the rest by name. Every key that `parse_hotkey_key` can return
// has a virtual key here; a name added there needs a case here too, or the held tests will read
// that key as up.
std::optional<std::uint8_t> key_code_to_vk(KeyCode key) {
  int k = static_cast<int>(key);
  if (key >= KeyCode::Digit0 && key <= KeyCode::Digit9)
    return static_cast<std::uint8_t>(vk::Digit0 + (k - static_cast<int>(KeyCode::Digit0)));
  if (key >= KeyCode::KeyA && key <= KeyCode::KeyZ)
    return static_cast<std::uint8_t>(vk::KeyA + (k - static_cast<int>(KeyCode::KeyA)));
  switch (key) {
    case KeyCode::Backspace: return vk::Back;
    case KeyCode::Tab: return vk::Tab;
    case KeyCode::Enter: return vk::Return;
    case KeyCode::Escape: return vk::Escape;
    case KeyCode::Space: return vk::Space;
    case KeyCode::ArrowLeft: return vk::Left;
    case KeyCode::ArrowUp: return vk::Up;
    case KeyCode::ArrowRight: return vk::Right;
    case KeyCode::ArrowDown: return vk::Down;
    default: return std::nullopt;
  }
}

void set_key_state_source(std::shared_ptr<KeyStateSource> source) {
  std::lock_guard lock(g_key_state_mu);
  g_key_state = std::move(source);
}

// Returns a shared reference, so the source outlives a replacement for as long as the caller uses
// it.
std::shared_ptr<KeyStateSource> key_state_source() {
  std::lock_guard lock(g_key_state_mu);
  return g_key_state;
}

KeysDown held_keys() { return snapshot(); }

bool modifier_is_held(std::string_view name) { return modifier_is_held(name, snapshot()); }

// The parser returns exactly one of the four modifier constants, which is why a switch on equality
// is enough. An unknown name reads as not held.
bool modifier_is_held(std::string_view name, const KeysDown& down) {
  auto mod = parse_hotkey_modifier(name);
  if (!mod) return false;
  switch (*mod) {
    case kModAlt: return any_of(down, kAltKeys);
    case kModControl: return any_of(down, kCtrlKeys);
    case kModShift: return any_of(down, kShiftKeys);
    case kModSuper: return any_of(down, kSuperKeys);
    default: return false;
  }
}

// One snapshot serves the main key and all modifiers, so the answer describes a single moment.
// Extra modifiers do not matter: a Ctrl+K chord also counts as held while Ctrl+Shift+K is down.
bool hotkey_is_held(const HotkeyChord& chord) {
  auto main_vk = key_code_to_vk(chord.key);
  if (!main_vk) return false;
  KeysDown down = snapshot();
  if (!down.test(*main_vk)) return false;
  if ((chord.modifiers & kModControl) && !any_of(down, kCtrlKeys)) return false;
  if ((chord.modifiers & kModShift) && !any_of(down, kShiftKeys)) return false;
  if ((chord.modifiers & kModAlt) && !any_of(down, kAltKeys)) return false;
  if ((chord.modifiers & kModSuper) && !any_of(down, kSuperKeys)) return false;
  return true;
}

bool main_key_is_held(KeyCode key) { return main_key_is_held(key, snapshot()); }

bool main_key_is_held(KeyCode key, const KeysDown& down) {
  auto v = key_code_to_vk(key);
  // The empty case is tested first, since a key without a virtual key has no bit to look up.
  return v && down.test(*v);
}

bool any_modifier_held() {
  KeysDown down = snapshot();
  return any_of(down, kCtrlKeys) || any_of(down, kShiftKeys) || any_of(down, kAltKeys) ||
         any_of(down, kSuperKeys);
}

std::optional<HotkeySlot> find_hotkey_conflict(HotkeySlot setting, const HotkeyChord& chord,
                                               const HotkeyState& activation, const AssistantHotkeyState& assistant,
                                               const DictationHotkeyState& dictation,
                                               const RepasteHotkeyState& repaste) {
  {
    // The scope ends this lock before the next record's lock is taken, so two slot locks are never
    // held together and no lock order is needed between them. A disabled activation chord does not
    // count as a conflict.
    std::lock_guard lock(activation.mu);
    if (activation.enabled && activation.chord && *activation.chord == chord) return HotkeySlot::Activation;
  }
  if (setting != HotkeySlot::Assistant && slot_holds(assistant, chord)) return HotkeySlot::Assistant;
  if (setting != HotkeySlot::Dictation && slot_holds(dictation, chord)) return HotkeySlot::Dictation;
  if (setting != HotkeySlot::Repaste && slot_holds(repaste, chord)) return HotkeySlot::Repaste;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> assistant_hotkey_names() {
  std::lock_guard lock(g_names_mu);
  return g_names;
}

// Passing nullopt clears the stored names.
void set_assistant_hotkey_names(std::optional<std::pair<std::string, std::string>> names) {
  std::lock_guard lock(g_names_mu);
  g_names = std::move(names);
}

std::vector<HotkeyChord> registered_hotkeys() {
  std::lock_guard lock(g_registered_mu);
  return g_registered;
}

// Replaces the whole list rather than adding to it, so a caller passes the complete set, and an
// empty vector records that nothing is registered.
void store_registered_hotkeys(const std::vector<HotkeyChord>& chords) {
  std::lock_guard lock(g_registered_mu);
  g_registered = chords;
}

}  // namespace talvenor
