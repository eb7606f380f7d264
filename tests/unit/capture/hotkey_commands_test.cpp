/*
 * Drives the hotkey commands through the IPC dispatcher and checks four places that have to agree:
 * the chord in each slot's state, the shortcuts held by the fake service, the list of registered
 * hotkeys, and the events that reach the handler. The fixture installs the fakes and resets the
 * values kept outside it, since these would carry over between tests. Most tests first set chords
 * through commands, then provoke a conflict, a refusal, a capture or an update, and compare what
 * each place holds afterwards. Slots keep their chords while the shortcuts are taken down for
 * capture or an update, which is what makes registering them again possible.
 */
#include <gtest/gtest.h>

#include "capture/hotkey_registration.h"
#include "commands/dispatcher.h"
#include "core/core_state.h"
#include "fakes/fake_app.h"
#include "fakes/fake_shortcuts.h"
#include "app/run.h"
#include "updates/update_flow.h"

namespace talvenor {
namespace {

using testing::FakeApp;
using testing::FakeGlobalShortcuts;

// Stands in for the voice handler and turns each event into a short text, so that a test can
// compare order and direction in one vector. Repaste events carry no binding, so after one of them
// the indexes of seen and bindings no longer match.
struct RecordingHandler : VoiceHotkeyHandler {
  std::vector<std::string> seen;
  std::vector<VoiceHotkeyBinding> bindings;
  int cancels = 0;
  void on_voice_hotkey_event(AppHandle&, const VoiceHotkeyBinding& b, ShortcutState s) override {
    bindings.push_back(b);
    seen.push_back(b.name + (s == ShortcutState::Pressed ? " down" : " up"));
  }
  void on_repaste_hotkey_event(AppHandle&, ShortcutState s) override {
    seen.push_back(s == ShortcutState::Pressed ? "Repaste down" : "Repaste up");
  }
  void cancel_pending_assistant_typing() override { ++cancels; }
};

// These chords are built from key codes and not from names, so the expected values do not depend
// on the name parsing that the commands use.
const HotkeyChord kCtrlSpace = make_chord(kModControl, KeyCode::Space);
const HotkeyChord kCtrlD = make_chord(kModControl, KeyCode::KeyD);
const HotkeyChord kCtrlE = make_chord(kModControl, KeyCode::KeyE);
const HotkeyChord kAltK = make_chord(kModAlt, KeyCode::KeyK);
const HotkeyChord kShiftR = make_chord(kModShift, KeyCode::KeyR);

class HotkeyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The states come first because the commands and the tests look them up through the app.
    register_managed_states(app.registry, shared, "inst-1");
    shared.hotkey->chord = default_activation_chord();
    install_hotkey_services(app, svc);
    set_voice_hotkey_handler(handler);
    // The registered list, the assistant key names and the flags live outside the fixture, so each
    // test starts by emptying them.
    store_registered_hotkeys({});
    set_assistant_hotkey_names(std::nullopt);
    flags::hotkey_capture_active = false;
  }
  void TearDown() override {
    set_voice_hotkey_handler(nullptr);
    // 7 has all three slot bits set, so a test that narrows the mask does not leave slots locked
    // for the next one.
    flags::tutorial_hotkey_slots = 7;
    flags::tutorial_hotkeys_locked = false;
    flags::hotkey_capture_active = false;
  }

  // Runs a sync command; the reply plus what it wrote to standard output and standard error.
  struct Out {
    Reply reply;
    std::string out, err;
  };
  // Sends one command and collects its reply and console output. It suits only commands that reply
  // before the dispatcher returns, because the callback writes into a local variable of this
  // function.
  Out call(std::string name, json args = json::object()) {
    std::optional<Reply> reply;
    CommandCall c{std::move(name), std::move(args), false, &app, "main", [&](Reply r) { reply = std::move(r); }};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(dispatch_ipc_command(c));
    // The reply starts as null and is replaced below; the output has to be fetched here in any
    // case, since that is what ends both captures.
    Out o{Reply::null(), ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    EXPECT_TRUE(reply.has_value());
    if (reply) o.reply = std::move(*reply);
    return o;
  }
  static json keys(const char* first, const char* second) { return {{"firstKey", first}, {"secondKey", second}}; }
  // Success for these commands means a value reply holding null; the error text is printed if the
  // reply was a failure.
  void expect_ok(const Out& o) {
    EXPECT_EQ(o.reply.kind, Reply::Kind::Value) << o.reply.error;
    EXPECT_TRUE(o.reply.value.is_null());
  }
  void expect_error(const Out& o, const std::string& text) {
    EXPECT_EQ(o.reply.kind, Reply::Kind::Failure);
    EXPECT_EQ(o.reply.error, text);
  }
  // A template because each slot has its own state type; it needs only mu and chord. The chord is
  // copied under the lock, so the comparison happens after the lock is released.
  template <class R>
  std::optional<HotkeyChord> slot(const R& rec) {
    std::lock_guard lock(rec.mu);
    return rec.chord;
  }
  // Asks the service itself, which can differ from the chord in the slot and from the registered
  // list.
  bool registered(const HotkeyChord& c) { return svc->is_registered(to_shortcut(c)); }

  FakeApp app;
  SharedStates shared;
  std::shared_ptr<FakeGlobalShortcuts> svc = std::make_shared<FakeGlobalShortcuts>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

TEST_F(HotkeyCommandsTest, SetRegistersTheChordAndBindsItsMode) {
  Out o = call("set_dictation_hotkey", keys("ctrl", "SPACE"));
  expect_ok(o);
  // The message repeats the names as the caller spelled them, while the stored chord is the parsed
  // one.
  EXPECT_EQ(o.out, "✅ Updated Direct Dictation hotkey: ctrl + SPACE\n");
  EXPECT_EQ(o.err, "[hotkey] registered Dictation\n");
  EXPECT_EQ(slot(*app.state<DictationHotkeyState>()), kCtrlSpace);
  EXPECT_EQ(registered_hotkeys(), std::vector<HotkeyChord>{kCtrlSpace});

  ASSERT_TRUE(svc->fire(to_shortcut(kCtrlSpace), ShortcutState::Pressed));
  ASSERT_TRUE(svc->fire(to_shortcut(kCtrlSpace), ShortcutState::Released));
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"Dictation down", "Dictation up"}));
  EXPECT_EQ(handler->bindings[0].mode, HotkeyMode::Dictation);
  EXPECT_EQ(handler->bindings[0].chord, kCtrlSpace);
  // The binding carries the same AudioState object that the app manages, not a separate one.
  EXPECT_EQ(handler->bindings[0].audio, app.state<AudioState>());

  expect_ok(call("set_assistant_hotkey", keys("Alt", "K")));
  expect_ok(call("set_repaste_hotkey", keys("Shift", "r")));
  svc->fire(to_shortcut(kAltK), ShortcutState::Pressed);
  svc->fire(to_shortcut(kShiftR), ShortcutState::Pressed);
  EXPECT_EQ(handler->seen.back(), "Repaste down");
  // Index 2 follows the dictation press and release at 0 and 1, and the repaste press comes after
  // it.
  EXPECT_EQ(handler->seen[2], "Assistant down");
  EXPECT_EQ(assistant_hotkey_names(), (std::pair<std::string, std::string>{"Alt", "K"}));
  // The list runs assistant, dictation, repaste, although dictation was set first.
  EXPECT_EQ(registered_hotkeys(), (std::vector<HotkeyChord>{kAltK, kCtrlSpace, kShiftR}));
}

// Both names are parsed before anything is touched, so a bad name causes no service call and
// leaves the slot empty. The modifier is judged first: "Option" with "F1" is wrong twice but
// reports the modifier.
TEST_F(HotkeyCommandsTest, ParseFailuresChangeNothing) {
  struct Case {
    const char* first;
    const char* second;
    const char* error;
  } cases[] = {
      {"Ctrl", "F1", "Invalid second key"},     {"Ctrl", ";", "Invalid second key"},
      {"Ctrl", "", "Invalid second key"},       {"Ctrl", "Meta", "Invalid second key"},
      {" Ctrl", "Space", "Invalid modifier key"}, {"Win", "Space", "Invalid modifier key"},
      {"Option", "F1", "Invalid modifier key"}, {"", "", "Invalid modifier key"},
  };
  for (const auto& c : cases) {
    Out o = call("set_assistant_hotkey", keys(c.first, c.second));
    expect_error(o, c.error);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(svc->calls().empty());
  EXPECT_EQ(slot(*app.state<AssistantHotkeyState>()), std::nullopt);
}

TEST_F(HotkeyCommandsTest, ConflictNamesTheSlotAndKeepsBothSlots) {
  expect_ok(call("set_assistant_hotkey", keys("Alt", "K")));
  expect_ok(call("set_dictation_hotkey", keys("Ctrl", "D")));
  expect_ok(call("set_repaste_hotkey", keys("Shift", "R")));
  // Forgets the calls made by the setup, so that the check after the loop covers the refused
  // commands alone.
  svc->clear_calls();
  struct Case {
    const char* cmd;
    const char* first;
    const char* second;
    const char* error;
  } cases[] = {
      {"set_dictation_hotkey", "alt", "k", "This shortcut is already assigned to the Direct Assistant hotkey."},
      {"set_repaste_hotkey", "Control", "d", "This shortcut is already assigned to the Direct Dictation hotkey."},
      {"set_assistant_hotkey", "SHIFT", "R",
       "This shortcut is already assigned to the Repaste Last Interaction hotkey."},
  };
  // Names are matched by meaning and not by spelling: "Control" with "d" collides with the stored
  // Ctrl+D.
  for (const auto& c : cases) expect_error(call(c.cmd, keys(c.first, c.second)), c.error);
  EXPECT_TRUE(svc->calls().empty());
  EXPECT_EQ(slot(*app.state<DictationHotkeyState>()), kCtrlD);

  // The activation chord counts only when enabled.
  expect_ok(call("set_repaste_hotkey", keys("Ctrl", "Space")));
  shared.hotkey->enabled = true;
  // Repaste holds Ctrl+Space as well by now, yet the Smart Hotkey is named, because the activation
  // chord is checked before the other slots.
  expect_error(call("set_assistant_hotkey", keys("Ctrl", "Space")),
               "This shortcut is already assigned to the Smart Hotkey.");
}

// A slot is left out of its own conflict check, so saving an unchanged setting is not refused.
TEST_F(HotkeyCommandsTest, SettingTheSameChordAgainSucceeds) {
  expect_ok(call("set_dictation_hotkey", keys("Ctrl", "D")));
  Out o = call("set_dictation_hotkey", keys("CTRL", "d"));
  expect_ok(o);
  EXPECT_EQ(o.out, "✅ Updated Direct Dictation hotkey: CTRL + d\n");
  EXPECT_TRUE(registered(kCtrlD));
}

TEST_F(HotkeyCommandsTest, FailedRegistrationPutsTheOldChordBack) {
  expect_ok(call("set_dictation_hotkey", keys("Ctrl", "D")));
  // The refusal is set after Ctrl+D is in place, so the command fails only once it tries to
  // register the new chord.
  svc->refuse(to_shortcut(kCtrlE), "This shortcut is already in use by another application.");
  Out o = call("set_dictation_hotkey", keys("Ctrl", "E"));
  expect_error(o, "This shortcut is already in use by another application.");
  // A result of 0 means the log begins with this line; more text may follow it, for instance from
  // putting the old chord back.
  EXPECT_EQ(o.err.find("[hotkey] FAILED to register Dictation: This shortcut is already in use by another application."),
            0u);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(slot(*app.state<DictationHotkeyState>()), kCtrlD);
  EXPECT_TRUE(registered(kCtrlD));
  EXPECT_FALSE(registered(kCtrlE));
  EXPECT_EQ(registered_hotkeys(), std::vector<HotkeyChord>{kCtrlD});
  // Firing the chord shows that the restored shortcut is still bound to the handler, which the
  // registration checks alone would not prove.
  EXPECT_TRUE(svc->fire(to_shortcut(kCtrlD), ShortcutState::Pressed));
  EXPECT_EQ(handler->seen, std::vector<std::string>{"Dictation down"});

  // With nothing to put back the slot stays empty, and a refresh registers the other slots only.
  expect_ok(call("set_assistant_hotkey", keys("Alt", "K")));
  svc->refuse(to_shortcut(kShiftR));
  // The slot was empty before this command, so the failure has no earlier chord to return to.
  expect_error(call("set_repaste_hotkey", keys("Shift", "R")), "Hotkey already registered");
  EXPECT_EQ(slot(*app.state<RepasteHotkeyState>()), std::nullopt);
  expect_ok(call("refresh_voice_hotkeys"));
  EXPECT_TRUE(registered(kAltK));
  EXPECT_TRUE(registered(kCtrlD));
  EXPECT_EQ(svc->registered().size(), 2u);
}

// A refresh takes the shortcuts down and registers them again in the order assistant, dictation,
// repaste. With Ctrl+D refused, Alt+K is already up and Shift+R, which was registered before, is
// not reached.
TEST_F(HotkeyCommandsTest, RefreshStopsAtTheFirstFailure) {
  expect_ok(call("set_assistant_hotkey", keys("Alt", "K")));
  expect_ok(call("set_dictation_hotkey", keys("Ctrl", "D")));
  expect_ok(call("set_repaste_hotkey", keys("Shift", "R")));
  svc->refuse(to_shortcut(kCtrlD), "taken");
  Out o = call("refresh_voice_hotkeys");
  expect_error(o, "taken");
  EXPECT_TRUE(registered(kAltK));
  EXPECT_FALSE(registered(kCtrlD));
  EXPECT_FALSE(registered(kShiftR));
  // The list is empty although Alt+K is registered with the service, so after a failed refresh the
  // list does not tell what is still active.
  EXPECT_TRUE(registered_hotkeys().empty());
  // The slots keep their chords; the next refresh takes them all.
  svc->accept(to_shortcut(kCtrlD));
  expect_ok(call("refresh_voice_hotkeys"));
  EXPECT_EQ(svc->registered().size(), 3u);
  EXPECT_EQ(registered_hotkeys().size(), 3u);
}

TEST_F(HotkeyCommandsTest, ClearCommands) {
  // Clearing an empty slot succeeds but prints nothing.
  Out empty = call("clear_repaste_hotkey");
  expect_ok(empty);
  EXPECT_EQ(empty.out, "");
  expect_ok(call("set_assistant_hotkey", keys("Alt", "K")));
  expect_ok(call("set_dictation_hotkey", keys("Ctrl", "D")));
  expect_ok(call("set_repaste_hotkey", keys("Shift", "R")));
  Out a = call("clear_assistant_hotkey");
  expect_ok(a);
  EXPECT_EQ(a.out, "✅ Cleared Direct Assistant hotkey\n");
  // The assistant's key names are kept apart from its chord, so clearing has to drop them too.
  EXPECT_EQ(assistant_hotkey_names(), std::nullopt);
  EXPECT_FALSE(registered(kAltK));
  Out all = call("clear_all_voice_hotkeys");
  expect_ok(all);
  // Only slots that held a chord are announced; the assistant slot was cleared just before, so two
  // lines remain.
  EXPECT_EQ(all.out, "✅ Cleared Direct Dictation hotkey\n✅ Cleared Repaste hotkey\n");
  EXPECT_TRUE(svc->registered().empty());
  EXPECT_TRUE(registered_hotkeys().empty());
}

// Capture mode releases the chords from the service while the user picks a new one. The slots keep
// their chords, and leaving the mode registers them from there.
TEST_F(HotkeyCommandsTest, CaptureModeTakesTheChordsDownAndBack) {
  expect_ok(call("set_dictation_hotkey", keys("Ctrl", "D")));
  Out on = call("set_hotkey_capture_mode", {{"active", true}});
  expect_ok(on);
  EXPECT_EQ(on.out, "✅ Hotkey capture mode: true\n");
  EXPECT_TRUE(flags::hotkey_capture_active.load());
  // Entering the mode also cancels pending assistant typing, once per real change of mode.
  EXPECT_EQ(handler->cancels, 1);
  EXPECT_FALSE(registered(kCtrlD));
  EXPECT_EQ(slot(*app.state<DictationHotkeyState>()), kCtrlD);

  svc->clear_calls();
  // Asking for the mode that is already on has no effect: no output, no service calls and no
  // second cancel.
  Out again = call("set_hotkey_capture_mode", {{"active", true}});
  expect_ok(again);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(svc->calls().empty());
  EXPECT_EQ(handler->cancels, 1);

  Out off = call("set_hotkey_capture_mode", {{"active", false}});
  expect_ok(off);
  EXPECT_EQ(off.out, "✅ Hotkey capture mode: false\n");
  EXPECT_FALSE(flags::hotkey_capture_active.load());
  EXPECT_TRUE(registered(kCtrlD));

  // Turning it off reports a registration failure; the mode stays off.
  call("set_hotkey_capture_mode", {{"active", true}});
  svc->refuse(to_shortcut(kCtrlD), "taken");
  expect_error(call("set_hotkey_capture_mode", {{"active", false}}), "taken");
  EXPECT_FALSE(app.state<HotkeyCaptureState>()->active.load());
}

// Both commands accept their arguments and reply with success, but neither enables the activation
// hotkey or stores a new chord.
TEST_F(HotkeyCommandsTest, ActivationCommandsOnlyTurnItOff) {
  expect_ok(call("set_hotkey_enabled", {{"enabled", true}}));
  EXPECT_FALSE(shared.hotkey->enabled);
  // The flag and the service entry are set by hand to imitate an activation hotkey that is in use,
  // so there is something to take down.
  shared.hotkey->registered = true;
  svc->register_shortcut(to_shortcut(kCtrlSpace), [](ShortcutState) {});
  // "Nonsense" is no key name, yet the command succeeds, since the given keys are not parsed; the
  // default chord stays in place.
  expect_ok(call("set_activation_hotkey", keys("Alt", "Nonsense")));
  EXPECT_FALSE(shared.hotkey->registered);
  EXPECT_FALSE(registered(kCtrlSpace));
  EXPECT_EQ(shared.hotkey->chord, kCtrlSpace);
  // The argument's type is still checked: a string is refused where a boolean is expected.
  expect_error(call("set_hotkey_enabled", {{"enabled", "yes"}}),
               "invalid args `enabled` for command `set_hotkey_enabled`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(HotkeyCommandsTest, TutorialMaskValues) {
  expect_ok(call("init_tutorial_hotkey_slots", {{"dictation", true}, {"assistant", false}, {"repaste", true}}));
  // Dictation is bit 1, assistant bit 2 and repaste bit 4, so dictation with repaste gives 1 + 4 =
  // 5.
  EXPECT_EQ(flags::tutorial_hotkey_slots.load(), 5);
  expect_ok(call("set_tutorial_hotkeys_locked", {{"locked", true}}));
  // Locking clears the whole mask, and slots then come back one at a time.
  EXPECT_EQ(flags::tutorial_hotkey_slots.load(), 0);
  struct Step {
    const char* slot;
    // Each unlock adds its bit to the mask so far: 2, then 2 + 1 = 3, then 3 + 4 = 7. Case is
    // ignored but blanks are not trimmed, and an unknown name succeeds without changing the mask.
    int mask;
  } steps[] = {{"AsSiStAnT", 2}, {"bogus", 2}, {"", 2}, {"dictation", 3}, {" repaste", 3}, {"REPASTE", 7}};
  for (const auto& s : steps) {
    expect_ok(call("unlock_tutorial_hotkey_slot", {{"slot", s.slot}}));
    EXPECT_EQ(flags::tutorial_hotkey_slots.load(), s.mask) << s.slot;
  }
  // The locked flag stays set even after the last slot is opened.
  EXPECT_TRUE(flags::tutorial_hotkeys_locked.load());
}

TEST_F(HotkeyCommandsTest, SuspendForUpdateWithoutARecording) {
  expect_ok(call("set_dictation_hotkey", keys("Ctrl", "D")));
  app.state<AudioState>()->is_processing = true;
  suspend_hotkeys_for_update(app);
  // The order matters to the listener: processing is ended before the update is announced. No
  // abort event appears, because nothing was being recorded.
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"processing-end", "update-flow-active"}));
  EXPECT_EQ(app.events()[1].payload, (json{{"active", true}}));
  EXPECT_FALSE(app.state<AudioState>()->is_processing);
  EXPECT_FALSE(registered(kCtrlD));
  EXPECT_EQ(slot(*app.state<DictationHotkeyState>()), kCtrlD);

  // The end of the update flow registers the chords again.
  app.clear_events();
  // The chords come back from the slots, which the suspension left filled.
  restore_hotkeys_after_update(app);
  EXPECT_TRUE(registered(kCtrlD));
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"update-flow-active"});
  EXPECT_EQ(app.events()[0].payload, (json{{"active", false}}));
}

// A live recording is dropped, not finished: its samples, flags and time marks are all reset. The
// abort event comes first, and processing-end follows although this test does not set
// is_processing.
TEST_F(HotkeyCommandsTest, SuspendForUpdateAbandonsARecording) {
  auto audio = app.state<AudioState>();
  audio->recording_live = true;
  audio->release_announced = true;
  audio->samples = {0.1f, 0.2f};
  audio->released_at = std::chrono::steady_clock::now();
  audio->capture_end = std::chrono::steady_clock::now();
  suspend_hotkeys_for_update(app);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"recording-aborted", "processing-end", "update-flow-active"}));
  EXPECT_TRUE(app.events()[0].payload.is_null());
  EXPECT_FALSE(audio->recording_live || audio->utterance_active || audio->release_announced);
  EXPECT_TRUE(audio->samples.empty());
  EXPECT_FALSE(audio->released_at || audio->capture_end);
}

// A missing key and a value of the wrong type give different texts, but both name the argument and
// the command.
TEST_F(HotkeyCommandsTest, MissingArgumentsAreRefused) {
  expect_error(call("set_dictation_hotkey", {{"firstKey", "Ctrl"}}),
               "invalid args `secondKey` for command `set_dictation_hotkey`: command set_dictation_hotkey missing "
               "required key secondKey");
  expect_error(call("unlock_tutorial_hotkey_slot", {{"slot", 1}}),
               "invalid args `slot` for command `unlock_tutorial_hotkey_slot`: invalid type: integer `1`, expected a "
               "string");
}

}  // namespace
}  // namespace talvenor
