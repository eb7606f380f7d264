// The re-paste chord's gates and action, the reply typing window and the re-type of the last dictation,
// on a manual clock with scripted key state, a recording keyboard and a scripted focused element.
#include "voice_turn/repaste.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app/run.h"
#include "capture/recording.h"
#include "core/core_state.h"
#include "fakes/fake_accessibility.h"
#include "fakes/fake_app.h"
#include "fakes/fake_keyboard.h"
#include "fakes/fake_voice_transport.h"
#include "settings/app_state.h"
#include "voice_turn/last_interaction.h"
#include "voice_turn/reply_typing.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeAccessibility;
using testing::FakeApp;
using testing::FakeKeyboard;
using testing::ScriptedElement;

// Virtual time: every pause of a poller moves the clock on by its length at once; actions fire once the
// clock has passed their instant.
class ManualClock : public PollClock {
 public:
  // Time stands still between pauses, so two readings without a sleep_for between them are equal.
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return base_ + offset_;
  }
  // Due actions are moved out under the lock and run after it is released, so an action may itself
  // use this clock without locking mu_ twice. An action set for 500 ms fires once, at the first
  // pause that brings the offset to 500 ms or beyond.
  void sleep_for(milliseconds d) override {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      offset_ += d;
      for (auto it = actions_.begin(); it != actions_.end();) {
        if (it->first <= offset_) {
          due.push_back(std::move(it->second));
          it = actions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : due) f();
    // The pause takes no real time, so a polling loop would spin; yielding gives the other threads
    // a turn.
    std::this_thread::yield();
  }
  milliseconds elapsed() {
    std::lock_guard lock(mu_);
    return offset_;
  }
  // The time counts from the clock's creation, not from this call. If it has already passed, the
  // action runs at the next pause.
  void at(milliseconds t, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    actions_.emplace_back(t, std::move(fn));
  }

 private:
  std::mutex mu_;
  // Starting an hour after the epoch puts a default time_point in the past of this clock.
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::time_point{} + 1h;
  milliseconds offset_{0};
  std::vector<std::pair<milliseconds, std::function<void()>>> actions_;
};

// Keys down over intervals of virtual time [from, to).
class ScriptedKeys : public KeyStateSource {
 public:
  explicit ScriptedKeys(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  // The clock is read before mu_ is taken, so this thread does not hold both locks at once. The
  // end of a span is exclusive: a tap at 200 ms reads down at 200 and 299 ms and up at 300 ms.
  KeysDown keys_down() override {
    const auto t = clock_->elapsed();
    KeysDown down;
    std::lock_guard lock(mu_);
    for (const auto& [key, from, to] : spans_)
      if (from <= t && t < to) down.set(key);
    return down;
  }
  void hold(std::uint8_t key, milliseconds from, milliseconds to) {
    std::lock_guard lock(mu_);
    spans_.emplace_back(key, from, to);
  }
  // A human tap: down for 100 ms.
  void tap(std::uint8_t key, milliseconds at) { hold(key, at, at + 100ms); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::mutex mu_;
  std::vector<std::tuple<std::uint8_t, milliseconds, milliseconds>> spans_;
};

// Every synthesizer the program makes forwards to one recording keyboard.
struct ForwardingSynth : KeyboardSynth {
  // The recording keyboard is shared, so what it recorded outlives each synthesizer that the
  // program creates and destroys.
  explicit ForwardingSynth(std::shared_ptr<FakeKeyboard> k) : kb(std::move(k)) {}
  void send_keys(std::span<const KeyEvent> events) override { kb->send_keys(events); }
  void send_char(char32_t cp) override { kb->send_char(cp); }
  Result<void> type_text(std::string_view utf8) override { return kb->type_text(utf8); }
  void prepare_text(std::string_view utf8) override { kb->prepare_text(utf8); }
  void restore_keymap() override { kb->restore_keymap(); }
  bool key_is_down(Key key) override { return kb->key_is_down(key); }
  std::shared_ptr<FakeKeyboard> kb;
};

// Measures real time, unlike the pollers, because it waits for other threads to get their work
// done. The limit is just a guard against a hang; the predicate is tested first, so a condition
// that already holds returns at once.
bool wait_until(const std::function<bool()>& pred, milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Returns the lines that contain the tag at any position, in their order. A last line without a
// newline counts too.
std::vector<std::string> lines_with(const std::string& out, const std::string& tag) {
  std::vector<std::string> r;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    // Without this, npos + 1 would wrap to 0 and the scan would start over for ever.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.find(tag) != std::string::npos) r.push_back(line);
    pos = end + 1;
  }
  return r;
}

// Puts virtual time, scripted keys, a recording keyboard and a scripted focus into process-wide
// slots. SetUp and TearDown have to stay a matching pair that can be repeated on one object,
// because the table tests call both by hand before each case.
class RepasteTest : public ::testing::Test {
 public:
  // Done in the constructor, since SetUp may run several times for the same app.
  RepasteTest() { register_managed_states(app.registry, shared, "inst-1"); }
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    keys = std::make_shared<ScriptedKeys>(clock);
    kb = std::make_shared<FakeKeyboard>();
    focus = std::make_shared<FakeAccessibility>();
    app.clear_events();
    app.state<HotkeyCaptureState>()->active = false;
    app.state<AppState>()->is_authenticated = true;
    // These flags are global and outlive a test. Setting each to the value that lets a press
    // through means that a case has to change just the gate it is about.
    flags::update_ui_locked = false;
    flags::update_flow_active = false;
    flags::server_down = false;
    flags::tutorial_hotkey_slots = 7;
    flags::tutorial_hotkeys_locked = false;
    flags::hotkey_capture_active = false;
    set_poll_clock(clock);
    set_key_state_source(keys);
    set_keys_up_wait({50ms, 1ms});
    // The lambda keeps its own shared pointer to the keyboard instead of going through the
    // fixture. Each call returns a new wrapper around that one record.
    install_keyboard_factory([kb = kb]() -> Result<std::unique_ptr<KeyboardSynth>> {
      return std::unique_ptr<KeyboardSynth>(std::make_unique<ForwardingSynth>(kb));
    });
    install_accessibility_source(focus);
    focus->set(ScriptedElement{});  // an empty, editable text box
    install_repaste();
    set_assistant_hotkey_names(std::make_pair(std::string("Ctrl"), std::string("Space")));
    // The hotkey names are set before the mode is remembered; tests that change the names repeat
    // this order.
    remember_reply_hotkey(HotkeyMode::Assistant);
    forget_last_interaction();
    {
      // The chord is shared state, so even the setup writes it under its mutex.
      std::lock_guard lock(app.state<RepasteHotkeyState>()->mu);
      app.state<RepasteHotkeyState>()->chord = make_chord(kModControl, KeyCode::KeyR);
    }
  }
  void TearDown() override {
    // The order matters: the offer is cancelled, its watcher ends and typing comes to rest before
    // anything is uninstalled. A thread still running would otherwise lose the clock, keys or
    // keyboard it is using, or carry on into the next case.
    cancel_pending_reply();
    EXPECT_TRUE(wait_until([] { return reply_watchers_running() == 0; }));
    wait_typing_idle();
    flags::hotkey_capture_active = false;
    set_poll_clock(nullptr);
    set_key_state_source(nullptr);
    set_keys_up_wait({});
    install_keyboard_factory(nullptr);
    install_accessibility_source(nullptr);
    install_voice_transport(nullptr);
    set_assistant_hotkey_names(std::nullopt);
    remember_reply_hotkey(HotkeyMode::Dictation);
    forget_last_interaction();
  }

  // Arms the window for `text` and runs its watcher to its end; returns what it logged.
  std::string run_offer(const std::string& text) {
    ::testing::internal::CaptureStdout();
    start_reply_typing_window(app, text);
    // The watcher logs from its own thread, so the capture may end only when the watcher is gone
    // and the typing is idle. Earlier, the last lines could be missing.
    EXPECT_TRUE(wait_until([] { return reply_watchers_running() == 0; }));
    wait_typing_idle();
    return ::testing::internal::GetCapturedStdout();
  }
  std::string typed() {
    std::lock_guard lock(kb->mu);
    return kb->typed;
  }
  // Collects the texts of the error events in the order they were sent. An event without a text
  // gives an empty string, so it still counts.
  std::vector<std::string> action_errors() {
    std::vector<std::string> r;
    for (const auto& e : app.events())
      if (e.name == "action-error") r.push_back(e.payload.value("text", ""));
    return r;
  }

  FakeApp app;
  SharedStates shared;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ScriptedKeys> keys;
  std::shared_ptr<FakeKeyboard> kb;
  std::shared_ptr<FakeAccessibility> focus;
};

// ---- the re-paste chord's gates -----------------------------------------------------------------------

TEST_F(RepasteTest, GatesOfThePressEndItInTheirOrder) {
  // The errors field also fixes the total number of events, so a case fails if a blocked press
  // emits anything besides its error.
  struct Case {
    const char* name;
    std::function<void(RepasteTest&)> setup;
    ShortcutState state;
    std::vector<std::string> errors;
  };
  const std::string tutorial = recording_text::kTutorialLocked;
  // The tutorial mask 3 differs from the 7 of SetUp just in the bit worth 4, and without that bit
  // the press gets the tutorial error. The blank texts show that stored content made up of spaces,
  // tabs and newlines counts as nothing stored.
  const std::vector<Case> cases = {
      {"release with nothing stored", [](RepasteTest&) {}, ShortcutState::Released, {}},
      {"capture mode", [](RepasteTest& t) { t.app.state<HotkeyCaptureState>()->active = true; },
       ShortcutState::Pressed, {}},
      {"update screen locked", [](RepasteTest&) { flags::update_ui_locked = true; }, ShortcutState::Pressed, {}},
      {"update running", [](RepasteTest&) { flags::update_flow_active = true; }, ShortcutState::Pressed, {}},
      {"tutorial mask 3", [](RepasteTest&) { flags::tutorial_hotkey_slots = 3; }, ShortcutState::Pressed,
       {tutorial}},
      {"tutorial locked", [](RepasteTest&) { flags::tutorial_hotkeys_locked = true; }, ShortcutState::Pressed,
       {tutorial}},
      {"signed out and server down",
       [](RepasteTest& t) {
         // Both conditions fail at once and a single error is expected, the one for signing in.
         // This pins the sign-in gate ahead of the server gate.
         t.app.state<AppState>()->is_authenticated = false;
         flags::server_down = true;
       },
       ShortcutState::Pressed, {recording_text::kSignIn}},
      {"server down", [](RepasteTest&) { flags::server_down = true; }, ShortcutState::Pressed,
       {recording_text::kServerDown}},
      {"nothing stored", [](RepasteTest&) {}, ShortcutState::Pressed, {kNothingToRepaste}},
      {"dictation of blanks and new lines",
       [](RepasteTest&) { store_last_interaction(LastInteractionKind::dictation, "  \n\t \n"); },
       ShortcutState::Pressed, {kNothingToRepaste}},
      {"kind none", [](RepasteTest&) { store_last_interaction(LastInteractionKind::none, ""); },
       ShortcutState::Pressed, {kNothingToRepaste}},
      {"blank answer", [](RepasteTest&) { store_last_interaction(LastInteractionKind::answer, " \n "); },
       ShortcutState::Pressed, {kNothingToRepaste}},
  };
  // One handler serves all the cases, so whatever it keeps between presses must not change the
  // outcome of the next one.
  RecordingHotkeyHandler handler(std::make_shared<LoggingVoiceHotkeyHandler>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once, so each case first takes down what came
    // before. The app object itself survives; SetUp clears its events and resets its state. The
    // last case is taken down by the framework.
    TearDown();
    SetUp();
    c.setup(*this);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    handler.on_repaste_hotkey_event(app, c.state);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(action_errors(), c.errors);
    EXPECT_EQ(app.events().size(), c.errors.size());
    // A gate ends the press before the action starts, so no log line of the action may appear.
    EXPECT_EQ(lines_with(out, "[REPASTE]"), std::vector<std::string>{});
    // Capture mode has to leave the error stream empty as well, not just send no event.
    if (std::string(c.name) == "capture mode") EXPECT_EQ(err, "");
  }
}

TEST_F(RepasteTest, DictationWithLeadingBlanksIsTypedWholeAndCountedInBytes) {
  store_last_interaction(LastInteractionKind::dictation, "  café");
  RecordingHotkeyHandler handler(nullptr);
  ::testing::internal::CaptureStdout();
  handler.on_repaste_hotkey_event(app, ShortcutState::Pressed);
  // The handler can return before the text is typed. Waiting for idle alone could succeed before
  // the typing has begun, so the text is awaited first.
  ASSERT_TRUE(wait_until([&] { return typed().find("café") != std::string::npos; }));
  wait_typing_idle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The log counts bytes, not characters: two spaces, three ASCII letters and the two bytes of é
  // make 7, although the text has six characters.
  EXPECT_EQ(lines_with(out, "[REPASTE] Re-typing"),
            std::vector<std::string>{"[REPASTE] Re-typing last dictation (7 chars)"});
  EXPECT_EQ(typed(), "  café");
  EXPECT_TRUE(action_errors().empty());
  // The re-type leaves the record as it was.
  EXPECT_EQ(last_interaction().text, std::optional<std::string>("  café"));
}

TEST_F(RepasteTest, AnAnswerIsShownAgainAsOneStringAndArmedOnce) {
  store_last_interaction(LastInteractionKind::answer, "  The answer.\n");
  std::vector<std::string> armed;
  auto hooks = voice_turn_hooks();
  // Starts from the installed hooks and swaps one, so the others keep working. The new hook refers
  // to the local variable "armed", which is why install_repaste runs again before the test ends.
  hooks.start_reply_typing_window = [&](AppHandle&, const std::string& t) { armed.push_back(t); };
  install_voice_turn_hooks(hooks);
  ::testing::internal::CaptureStdout();
  RecordingHotkeyHandler(nullptr).on_repaste_hotkey_event(app, ShortcutState::Pressed);
  const std::string out = ::testing::internal::GetCapturedStdout();
  install_repaste();
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ai-answer");
  // The payload is a bare string, with the leading spaces and the newline kept. Trimming is left
  // to the typing window, which receives the same untrimmed text.
  EXPECT_EQ(events[0].payload, json("  The answer.\n"));
  EXPECT_EQ(armed, std::vector<std::string>{"  The answer.\n"});
  EXPECT_EQ(lines_with(out, "[REPASTE]"), std::vector<std::string>{"[REPASTE] Re-showing last assistant answer"});
}

// ---- the reply typing window (assistant chord Ctrl+Space) ---------------------------------------------

TEST_F(RepasteTest, ALoneTapTypesTheAnswerOnceAndASecondTapNothing) {
  // The first tap, down from 200 to 300 ms, uses up the offer. The second falls within the same 2
  // s but finds nothing pending.
  keys->tap(vk::LControl, 200ms);
  keys->tap(vk::LControl, 700ms);
  const std::string out = run_offer("  Paris is the capital.  ");
  EXPECT_EQ(typed(), "Paris is the capital.");
  // The count is taken after trimming: the two spaces on either side are gone, which leaves 21.
  // The exact list also shows that a used offer logs no expiry.
  EXPECT_EQ(lines_with(out, "[TYPE_ASSISTANT]"),
            (std::vector<std::string>{"[TYPE_ASSISTANT] armed wait-for-release then 2s (21 chars)",
                                      "[TYPE_ASSISTANT] reshow released — 2s type window started",
                                      "[TYPE_ASSISTANT] typing last reply (21 chars)"}));
  EXPECT_FALSE(pending_reply());
}

TEST_F(RepasteTest, OffersThatEndWithoutTyping) {
  struct Case {
    const char* name;
    std::function<void(RepasteTest&)> script;
    // The watcher can notice its deadline just once per pass, and the clock moves on by whole
    // pauses. It may therefore end a little late, and the ranges allow 32 ms for that.
    milliseconds expiry_from, expiry_to;  // virtual time at which the watcher ended
    bool released;                        // the window opened
    // Tells an offer that ran out from one that was cancelled; the latter must not log an expiry.
    bool expired = true;
  };
  const std::vector<Case> cases = {
      {"no tap: expires 2 s after opening, a later tap types nothing",
       [](RepasteTest& t) { t.keys->tap(vk::LControl, 2100ms); }, 2000ms, 2032ms, true},
      {"the whole chord pressed in the window: runs to its deadline",
       [](RepasteTest& t) {
         // Ctrl is down from 200 to 600 ms and Space joins it from 300 to 400 ms. Since another
         // key was down in between, letting go of Ctrl is not a lone tap, and the offer stays open
         // until its deadline.
         t.keys->hold(vk::LControl, 200ms, 600ms);
         t.keys->hold(vk::Space, 300ms, 400ms);
       },
       2000ms, 2032ms, true},
      {"Ctrl held while Space is tapped twice",
       [](RepasteTest& t) {
         // Two Space taps fall inside one long press of Ctrl, so neither they nor the release at
         // 1000 ms count as a tap of Ctrl alone.
         t.keys->hold(vk::RControl, 200ms, 1000ms);
         t.keys->tap(vk::Space, 300ms);
         t.keys->tap(vk::Space, 600ms);
       },
       2000ms, 2032ms, true},
      {"capture mode on blocks the tap",
       [](RepasteTest& t) {
         // The flag stays on for the whole offer, so a tap that would otherwise type is passed
         // over without ending the window.
         flags::hotkey_capture_active = true;
         t.keys->tap(vk::LControl, 300ms);
       },
       2000ms, 2032ms, true},
      {"keys still held 30 s after arming",
       [](RepasteTest& t) {
         // The keys stay down past the limit, so the window never opens. The offer then ends 30 s
         // after arming, not 2 s after a release.
         t.keys->hold(vk::LControl, 0ms, 40s);
         t.keys->hold(vk::Space, 0ms, 40s);
       },
       30'000ms, 30'032ms, false},
      {"a cancellation ends the offer",
       [](RepasteTest& t) {
         // The action runs inside the watcher's own pause at about 500 ms. The tap at 800 ms then
         // comes too late to type.
         t.clock->at(500ms, [] { cancel_pending_reply(); });
         t.keys->tap(vk::LControl, 800ms);
       },
       500ms, 532ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.script(*this);
    const std::string out = run_offer("The answer");
    EXPECT_EQ(typed(), "");
    // Each case has a new clock starting at 0, and it stops moving once the watcher is gone. The
    // reading is therefore the time at which the offer ended.
    EXPECT_GE(clock->elapsed(), c.expiry_from);
    EXPECT_LE(clock->elapsed(), c.expiry_to);
    EXPECT_EQ(lines_with(out, "reshow released").size(), c.released ? 1u : 0u);
    EXPECT_EQ(lines_with(out, "window expired").size(), c.expired ? 1u : 0u);
    EXPECT_TRUE(lines_with(out, "typing last reply").empty());
    EXPECT_FALSE(pending_reply());
  }
}

TEST_F(RepasteTest, AnUnknownFirstKeyNameOpensTheWindowAtOnceAndLetsItExpire) {
  set_assistant_hotkey_names(std::make_pair(std::string("Hyper"), std::string("Space")));
  remember_reply_hotkey(HotkeyMode::Assistant);
  keys->hold(vk::Space, 0ms, 100ms);  // the second key counts; the first never reads down
  // Ctrl is no longer the first key of the chord, so this tap inside the window must not type.
  keys->tap(vk::LControl, 500ms);
  const std::string out = run_offer("The answer");
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(lines_with(out, "reshow released").size(), 1u);
  EXPECT_EQ(lines_with(out, "window expired").size(), 1u);
  // Leaves room for a window that opens when Space comes up: 100 + 2000 = 2100 ms, plus the
  // lateness of a pass.
  EXPECT_LE(clock->elapsed(), 2200ms);
}

TEST_F(RepasteTest, NothingIsArmedWithoutAnAssistantChordABlankAnswerOrWhileAnAnswerStreams) {
  struct Case {
    const char* name;
    std::function<void(RepasteTest&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"after a dictation press", [](RepasteTest&) { remember_reply_hotkey(HotkeyMode::Dictation); }, "Answer"},
      {"after an auto press", [](RepasteTest&) { remember_reply_hotkey(HotkeyMode::Auto); }, "Answer"},
      {"assistant slot empty",
       [](RepasteTest&) {
         set_assistant_hotkey_names(std::nullopt);
         remember_reply_hotkey(HotkeyMode::Assistant);
       },
       "Answer"},
      {"blank first key name",
       [](RepasteTest&) {
         set_assistant_hotkey_names(std::make_pair(std::string(" "), std::string("Space")));
         remember_reply_hotkey(HotkeyMode::Assistant);
       },
       "Answer"},
      {"a blank answer", [](RepasteTest&) {}, " \n\t "},
      {"an answer still streams",
       [](RepasteTest&) {
         // An open stream id marks the answer as unfinished, and an unfinished answer must not be
         // offered for typing.
         auto t = std::make_shared<testing::FakeVoiceTransport>();
         t->stream_id = "ans-1";
         install_voice_transport(t);
       },
       "Answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    // Arming changes the generation. Comparing it afterwards tells an offer that was never armed
    // from one that was armed and ended quietly.
    const auto generation = reply_typing_generation();
    // This tap would type if an offer were open, so the empty result below carries weight.
    keys->tap(vk::LControl, 100ms);
    const std::string out = run_offer(c.text);
    // Even the line that reports arming has to be absent.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(pending_reply());
    EXPECT_EQ(reply_typing_generation(), generation);
    EXPECT_EQ(typed(), "");
  }
}

TEST_F(RepasteTest, ASecondArmingReplacesTheFirst) {
  // Both watchers pause on the same clock, so virtual time runs faster while both are alive. The
  // tap comes late enough for the first watcher to have a chance to leave before it.
  keys->tap(vk::LControl, 600ms);
  ::testing::internal::CaptureStdout();
  start_reply_typing_window(app, "first");
  start_reply_typing_window(app, "second");
  // The first watcher sees the newer generation at its next pass and ends; the second one types.
  const bool ended = wait_until([] { return reply_watchers_running() == 0; });
  wait_typing_idle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended);
  // If the first offer had survived, its text would show up here too.
  EXPECT_EQ(typed(), "second");
  EXPECT_EQ(lines_with(out, "typing last reply"),
            std::vector<std::string>{"[TYPE_ASSISTANT] typing last reply (6 chars)"});
}

TEST_F(RepasteTest, ATapWithoutASynthesizerTellsTheUser) {
  // Replaces the working factory from SetUp; TearDown removes it again.
  install_keyboard_factory([]() -> Result<std::unique_ptr<KeyboardSynth>> { return fail("no display"); });
  keys->tap(vk::LControl, 200ms);
  run_offer("The answer");
  EXPECT_EQ(action_errors(), std::vector<std::string>{std::string(kTypingUnavailableMessage)});
}

// ---- the re-type of the last dictation ----------------------------------------------------------------

class RetypeTest : public RepasteTest {
 public:
  // Runs the re-type on a thread of its own and returns the virtual time at which its first key was typed.
  std::optional<milliseconds> retype_and_time(const std::string& text, std::optional<HotkeyChord> chord) {
    std::optional<milliseconds> first;
    // Keeps the time of the first call and ignores later ones. The hook refers to a local
    // variable, so it is cleared after the typing is idle and before this method returns. The
    // result is empty if nothing was typed.
    kb->before_typing = [&] {
      if (!first) first = clock->elapsed();
    };
    std::thread t([&] { retype_dictation_thread(app, text, chord); });
    t.join();
    wait_typing_idle();
    kb->before_typing = nullptr;
    return first;
  }
};

TEST_F(RetypeTest, TypingStartsOnceTheKeysAreUpOrTheWaitRunsOut) {
  const HotkeyChord ctrl_r = make_chord(kModControl, KeyCode::KeyR);
  struct Case {
    const char* name;
    std::function<void(RetypeTest&)> script;
    std::optional<HotkeyChord> chord;
    milliseconds from, to;
  };
  // With nothing held, the first key comes at 120 ms, and the other times build on that. Keys
  // released at 1000 ms give 1120 ms, and a Ctrl released at 500 ms gives 620 ms. Shift is held
  // for 6 s but the wait gives up after 4 s, hence 4120 ms. The extra 25 ms allow for the last
  // polling step.
  const std::vector<Case> cases = {
      {"the chord held 1 s",
       [](RetypeTest& t) {
         t.keys->hold(vk::LControl, 0ms, 1000ms);
         // 0x52 is the letter R, the main key of the chord passed below.
         t.keys->hold(0x52, 0ms, 1000ms);
       },
       ctrl_r, 1120ms, 1145ms},
      {"nothing held", [](RetypeTest&) {}, ctrl_r, 120ms, 120ms},
      {"Shift held 6 s", [](RetypeTest& t) { t.keys->hold(vk::LShift, 0ms, 6000ms); }, ctrl_r, 4120ms, 4145ms},
      {"no chord: the main key alone is not waited for", [](RetypeTest& t) { t.keys->hold(0x52, 0ms, 3000ms); },
       std::nullopt, 120ms, 120ms},
      {"no chord: the modifiers are", [](RetypeTest& t) { t.keys->hold(vk::RControl, 0ms, 500ms); }, std::nullopt,
       620ms, 645ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.script(*this);
    const auto first = retype_and_time("hello", c.chord);
    // Ends the test if nothing was typed, as reading an empty optional is undefined.
    ASSERT_TRUE(first);
    EXPECT_GE(*first, c.from);
    EXPECT_LE(*first, c.to);
    EXPECT_EQ(typed(), "hello");
  }
}

TEST_F(RetypeTest, AModifierStillDownAfterTheWaitGetsAKeyUpFirst) {
  // Two sources have to agree here: the scripted keys drive the wait, which runs out after 4 s,
  // and the keyboard's own set answers whether Shift is down when typing begins.
  keys->hold(vk::LShift, 0ms, 6000ms);
  kb->held.insert(Key::LShift);  // as the synthesizer sees it
  retype_and_time("hi", std::nullopt);
  // typed() takes this same mutex, so the text is read straight from the keyboard while the lock
  // is held.
  std::lock_guard lock(kb->mu);
  const auto shift_up = std::find_if(kb->log.begin(), kb->log.end(),
                                     [](const std::string& l) { return l.find("Shift-") != std::string::npos; });
  // Text may be logged as single characters or as a whole string, so either kind of entry marks
  // the start of the typing.
  const auto first_char = std::find_if(kb->log.begin(), kb->log.end(),
                                       [](const std::string& l) { return l.rfind("char", 0) == 0 || l.rfind("text", 0) == 0; });
  // Both entries must exist before their positions can be compared.
  ASSERT_NE(shift_up, kb->log.end());
  ASSERT_NE(first_char, kb->log.end());
  EXPECT_LT(shift_up - kb->log.begin(), first_char - kb->log.begin());
  EXPECT_EQ(kb->typed, "hi");
}

TEST_F(RetypeTest, NoTextBoxGivesTheErrorAndTypesNothing) {
  // The focused element is a button and not editable, so the re-type has to stop with the message
  // before it types.
  focus->set(ScriptedElement{"push button", false, false});
  retype_and_time("hello", std::nullopt);
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(action_errors(), std::vector<std::string>{kSelectTextbox});
  focus->set(std::nullopt);  // nothing focused (the desktop)
  // Drops the first error, so that the second check cannot pass on it.
  app.clear_events();
  retype_and_time("hello", std::nullopt);
  EXPECT_EQ(action_errors(), std::vector<std::string>{kSelectTextbox});
}

TEST_F(RetypeTest, TwoLinesGetAShiftEnterBetweenThem) {
  retype_and_time("Dear Ann,\nSee you soon.", std::nullopt);
  EXPECT_EQ(typed(), "Dear Ann,\nSee you soon.");
  std::lock_guard lock(kb->mu);
  // Shift goes down before Return and comes up after it, so the line break arrives as one
  // Shift+Enter and not as a plain Enter.
  EXPECT_NE(std::find(kb->log.begin(), kb->log.end(), "keys Shift+ Return+ Return- Shift-"), kb->log.end());
}

TEST_F(RetypeTest, TwoReTypesStartedTogetherTypeOneAfterTheOther) {
  // Ctrl holds both threads back until 300 ms, so they become ready to type at nearly the same
  // moment.
  keys->hold(vk::LControl, 0ms, 300ms);
  const std::string text = "one two three four five six";
  std::thread a([&] { retype_dictation_thread(app, text, std::nullopt); });
  std::thread b([&] { retype_dictation_thread(app, text, std::nullopt); });
  a.join();
  b.join();
  wait_typing_idle();
  // Mixed output would break this match. The texts are equal, so it does not matter which thread
  // goes first.
  EXPECT_EQ(typed(), text + text);
}

TEST_F(RetypeTest, NoSynthesizerIsReported) {
  install_keyboard_factory([]() -> Result<std::unique_ptr<KeyboardSynth>> { return fail("no display"); });
  retype_and_time("hello", std::nullopt);
  EXPECT_EQ(action_errors(), std::vector<std::string>{std::string(kTypingUnavailableMessage)});
}

}  // namespace
}  // namespace talvenor
