/*
 * Checks the pieces under the hotkey commands: turning key names into codes, mapping codes to
 * Windows virtual keys, the texts shown to the user, the test for held keys, and the search for
 * conflicts between slots. Parsing gives a modifier flag and a key code, which make_chord joins;
 * the held-key check and the conflict search then work on that chord. Held keys are read from a
 * replaceable source outside the tests, so the fixture installs a fake one and removes it
 * afterwards. The conflict tests need no source, only the four slot states.
 */
#include <gtest/gtest.h>

#include "capture/hotkeys.h"
#include "core/core_state.h"
#include "fakes/fake_shortcuts.h"
#include "app/run.h"

namespace talvenor {
namespace {

using testing::FakeKeyState;

// Upper and lower case are treated alike, but blanks are not trimmed, and an unknown or empty name
// gives no flag. "option" and "win" are not accepted as other spellings of Alt and Super.
TEST(HotkeyParse, ModifierNames) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> flag;
  } cases[] = {
      {"alt", kModAlt},       {"ALT", kModAlt},           {"Ctrl", kModControl},  {"CONTROL", kModControl},
      {"ctrl", kModControl},  {"Shift", kModShift},       {"meta", kModSuper},    {"Super", kModSuper},
      {"cmd", kModSuper},     {"Command", kModSuper},     {"", std::nullopt},     {" ctrl", std::nullopt},
      {"ctrl ", std::nullopt}, {"option", std::nullopt},  {"win", std::nullopt},  {"ÇTRL", std::nullopt},
      {"Space", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hotkey_modifier(c.name), c.flag) << '"' << c.name << '"';
}

// Letters and digits are single characters, so "10" is no key. Arrows go by their short names:
// "Up" is known and "ArrowUp" is not.
TEST(HotkeyParse, KeyNames) {
  struct Case {
    const char* name;
    std::optional<KeyCode> key;
  } cases[] = {
      {"0", KeyCode::Digit0},      {"9", KeyCode::Digit9},        {"a", KeyCode::KeyA},
      {"K", KeyCode::KeyK},        {"z", KeyCode::KeyZ},          {"Up", KeyCode::ArrowUp},
      {"DOWN", KeyCode::ArrowDown}, {"left", KeyCode::ArrowLeft}, {"Right", KeyCode::ArrowRight},
      {"Tab", KeyCode::Tab},       {"Esc", KeyCode::Escape},      {"escape", KeyCode::Escape},
      {"Space", KeyCode::Space},   {"SPACE", KeyCode::Space},     {"Enter", KeyCode::Enter},
      {"Backspace", KeyCode::Backspace},
      {"", std::nullopt},          {"F1", std::nullopt},          {";", std::nullopt},
      {"Meta", std::nullopt},      {"Ctrl", std::nullopt},        {" space", std::nullopt},
      {"ArrowUp", std::nullopt},   {"10", std::nullopt},          {"Return", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hotkey_key(c.name), c.key) << '"' << c.name << '"';
}

// Since the four spellings share one flag, the same shortcut typed in two ways compares equal, and
// the conflict check relies on that.
TEST(HotkeyParse, SuperSpellingsGiveOneChord) {
  for (const char* name : {"cmd", "command", "meta", "super"})
    EXPECT_EQ(make_chord(*parse_hotkey_modifier(name), KeyCode::Space), make_chord(kModSuper, KeyCode::Space));
  EXPECT_NE(make_chord(kModSuper, KeyCode::Space), make_chord(kModControl, KeyCode::Space));
}

// Digits and letters have virtual keys equal to their ASCII codes, such as 0x30 for '0' and 0x5A
// for 'Z'. F1 is a valid KeyCode without a mapping here, so the result has to be checked before
// use.
TEST(HotkeyParse, VirtualKeys) {
  struct Case {
    KeyCode key;
    std::optional<std::uint8_t> vk;
  } cases[] = {
      {KeyCode::Digit0, 0x30},    {KeyCode::Digit9, 0x39},     {KeyCode::KeyA, 0x41},     {KeyCode::KeyZ, 0x5A},
      {KeyCode::Backspace, 0x08}, {KeyCode::Tab, 0x09},        {KeyCode::Enter, 0x0D},    {KeyCode::Escape, 0x1B},
      {KeyCode::Space, 0x20},     {KeyCode::ArrowLeft, 0x25},  {KeyCode::ArrowUp, 0x26},  {KeyCode::ArrowRight, 0x27},
      {KeyCode::ArrowDown, 0x28}, {KeyCode::F1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_code_to_vk(c.key), c.vk) << static_cast<int>(c.key);
}

// A key that parses but had no virtual key could be assigned yet would not be seen as held. The
// loop tries each one-character ASCII name and the list below covers the longer ones, so a new
// longer name has to be added there.
TEST(HotkeyParse, EveryParsedKeyHasAVirtualKey) {
  for (int c = 0; c < 128; ++c) {
    std::string name(1, static_cast<char>(c));
    // Most characters are not key names; only those that parse have to pass the check.
    if (auto key = parse_hotkey_key(name)) EXPECT_TRUE(key_code_to_vk(*key)) << name;
  }
  for (const char* name : {"up", "down", "left", "right", "tab", "esc", "escape", "space", "enter", "backspace"})
    EXPECT_TRUE(key_code_to_vk(*parse_hotkey_key(name))) << name;
}

// The texts use the names shown to the user, which can differ from the enum: Activation appears as
// the Smart Hotkey. The set commands return these sentences as their errors.
TEST(HotkeyText, SlotLabelsAndConflictTexts) {
  EXPECT_EQ(conflict_text(HotkeySlot::Activation), "This shortcut is already assigned to the Smart Hotkey.");
  EXPECT_EQ(conflict_text(HotkeySlot::Assistant), "This shortcut is already assigned to the Direct Assistant hotkey.");
  EXPECT_EQ(conflict_text(HotkeySlot::Dictation), "This shortcut is already assigned to the Direct Dictation hotkey.");
  EXPECT_EQ(conflict_text(HotkeySlot::Repaste),
            "This shortcut is already assigned to the Repaste Last Interaction hotkey.");
  EXPECT_EQ(mode_name(HotkeyMode::Auto), "Auto");
  EXPECT_EQ(mode_name(HotkeyMode::Assistant), "Assistant");
  EXPECT_EQ(mode_name(HotkeyMode::Dictation), "Dictation");
}

class KeyStateTest : public ::testing::Test {
 protected:
  // The source is shared by all tests in the process, so TearDown takes it away and no later test
  // reads this fixture's keys.
  void SetUp() override { set_key_state_source(keys); }
  void TearDown() override { set_key_state_source(nullptr); }
  std::shared_ptr<FakeKeyState> keys = std::make_shared<FakeKeyState>();
};

TEST_F(KeyStateTest, HotkeyIsHeldNeedsTheKeyAndEveryModifier) {
  HotkeyChord ctrl_k = make_chord(kModControl, KeyCode::KeyK);
  // 0x4B is K. The key alone is not enough, because the chord also asks for Control.
  keys->press({0x4B});
  EXPECT_FALSE(hotkey_is_held(ctrl_k));
  // Presses add up, so K is still down here, and the right-hand Control counts as Control.
  keys->press({vk::RControl, vk::LShift});  // extra modifiers do not matter
  EXPECT_TRUE(hotkey_is_held(ctrl_k));
  keys->release_all();
  keys->press({vk::Control});
  EXPECT_FALSE(hotkey_is_held(ctrl_k));
  // F1 has no virtual key, so its chord counts as not held even with Control down.
  EXPECT_FALSE(hotkey_is_held(make_chord(kModControl, KeyCode::F1)));
  keys->press({vk::Space, vk::RWin});
  // Control is still down from the earlier press and does not get in the way of Super+Space.
  EXPECT_TRUE(hotkey_is_held(make_chord(kModSuper, KeyCode::Space)));
  EXPECT_FALSE(hotkey_is_held(make_chord(kModAlt, KeyCode::Space)));
}

// Each modifier is recognised by its left and right key, and Alt, Control and Shift by the general
// code as well. The cases press one key at a time, so a match cannot come from another one.
TEST_F(KeyStateTest, ModifierHeldByNameAndAnyModifier) {
  struct Case {
    std::uint8_t key;
    const char* name;
  } cases[] = {{vk::LMenu, "Alt"},       {vk::RMenu, "alt"},    {vk::Menu, "ALT"},       {vk::LControl, "ctrl"},
               {vk::RControl, "Control"}, {vk::Control, "CTRL"}, {vk::LShift, "shift"},   {vk::RShift, "Shift"},
               {vk::LWin, "meta"},        {vk::RWin, "super"},   {vk::LWin, "cmd"},       {vk::RWin, "Command"}};
  for (const auto& c : cases) {
    keys->release_all();
    EXPECT_FALSE(modifier_is_held(c.name)) << c.name;
    EXPECT_FALSE(any_modifier_held());
    keys->press({c.key});
    EXPECT_TRUE(modifier_is_held(c.name)) << c.name;
    // An unknown name is reported as not held even while a real modifier is down.
    EXPECT_FALSE(modifier_is_held("option"));
    EXPECT_TRUE(any_modifier_held()) << c.name;
  }
  keys->release_all();
  // Ordinary keys must not count as modifiers, however many are down.
  keys->press({vk::Space, 0x41, vk::Tab});
  EXPECT_FALSE(any_modifier_held());
}

// Without a source the checks answer false and do not fail, so callers may use them before one is
// set.
TEST_F(KeyStateTest, NoSourceMeansNothingIsHeld) {
  set_key_state_source(nullptr);
  EXPECT_FALSE(any_modifier_held());
  EXPECT_FALSE(modifier_is_held("ctrl"));
}

// Bundles the four states that the search needs, so a test names only the slot being set and the
// wanted chord. The slots start without chords, and a test fills them in one by one.
struct Slots {
  HotkeyState activation;
  AssistantHotkeyState assistant;
  DictationHotkeyState dictation;
  RepasteHotkeyState repaste;
  std::optional<HotkeySlot> find(HotkeySlot setting, HotkeyChord c) {
    return find_hotkey_conflict(setting, c, activation, assistant, dictation, repaste);
  }
};

// The search goes activation, assistant, dictation, repaste, skips the slot being set and returns
// the first match. The same chord is added to one slot after another to show which one wins.
TEST(HotkeyConflict, OrderAndSkippedSlot) {
  const HotkeyChord ctrl_space = make_chord(kModControl, KeyCode::Space);
  Slots s;
  s.activation.chord = default_activation_chord();
  EXPECT_EQ(s.activation.chord, ctrl_space);
  // The activation chord never conflicts while disabled.
  for (auto slot : {HotkeySlot::Assistant, HotkeySlot::Dictation, HotkeySlot::Repaste})
    EXPECT_EQ(s.find(slot, ctrl_space), std::nullopt);
  s.dictation.chord = ctrl_space;
  // Dictation already holds this chord, but it is the slot being set, so there is no conflict.
  EXPECT_EQ(s.find(HotkeySlot::Dictation, ctrl_space), std::nullopt);
  EXPECT_EQ(s.find(HotkeySlot::Assistant, ctrl_space), HotkeySlot::Dictation);
  EXPECT_EQ(s.find(HotkeySlot::Repaste, ctrl_space), HotkeySlot::Dictation);
  s.repaste.chord = ctrl_space;
  // With dictation skipped and assistant still empty, the search gets as far as repaste.
  EXPECT_EQ(s.find(HotkeySlot::Dictation, ctrl_space), HotkeySlot::Repaste);
  s.assistant.chord = ctrl_space;
  // Assistant and dictation both match now, and assistant is returned because it comes earlier.
  EXPECT_EQ(s.find(HotkeySlot::Repaste, ctrl_space), HotkeySlot::Assistant);
  s.activation.enabled = true;
  // Enabling the activation chord puts it ahead of all the others.
  EXPECT_EQ(s.find(HotkeySlot::Assistant, ctrl_space), HotkeySlot::Activation);
  // The key is the same but the modifier differs, so the chords are not equal and nothing matches.
  EXPECT_EQ(s.find(HotkeySlot::Assistant, make_chord(kModAlt, KeyCode::Space)), std::nullopt);
}

}  // namespace
}  // namespace talvenor
