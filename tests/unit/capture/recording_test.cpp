/*
 * Drives the recording logic through hotkey presses, releases and a manual clock, and checks the
 * events, errors and clips that come out. The fixture swaps timers, key state, voice turn runner
 * and live stream port for fakes; tests then press, feed audio, advance the clock, release, and
 * advance again so that the queued finish runs. Audio and clock move independently, so clip length
 * and hold time can be set apart from each other. The fakes and flags are process-wide, so they
 * are installed in SetUp and put back in TearDown.
 */
#include "capture/recording.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ai_session/ai_ws.h"
#include "capture/sample_intake.h"
#include "capture/voice_activity.h"
#include "core/core_state.h"
#include "fakes/fake_app.h"
#include "fakes/fake_recording_timers.h"
#include "fakes/fake_shortcuts.h"
#include "app/run.h"
#include "settings/app_state.h"
#include "settings/voice_settings.h"

namespace talvenor {
namespace {

using std::chrono::milliseconds;
using testing::FakeApp;
using testing::FakeKeyState;
using testing::ManualRecordingTimers;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 1000;  // small clips: 1 s = 1000 samples

const HotkeyChord kDictation = make_chord(kModControl, KeyCode::KeyD);
const HotkeyChord kAssistant = make_chord(kModControl, KeyCode::KeyE);

// The manual timers, able to keep back the work handed to the blocking pool (the clip's level scan, the
// voice turn) until the test lets it run.
class HoldingTimers : public ManualRecordingTimers {
 public:
  void run_blocking(std::function<void()> fn) override {
    if (hold) held.push_back(std::move(fn));
    else ManualRecordingTimers::run_blocking(std::move(fn));
  }
  void run_held() {
    // Holding ends before the jobs run, so work they hand on in turn runs at once instead of being
    // kept back again. The list is moved out first, so the loop does not walk a vector that could
    // change under it.
    hold = false;
    auto jobs = std::move(held);
    held.clear();
    for (auto& fn : jobs) fn();
  }
  bool hold = false;
  std::vector<std::function<void()>> held;
};

class RecordingTest : public ::testing::Test {
 public:
  void SetUp() override {
    register_managed_states(app.registry, shared, "inst-1");
    shared.audio->stream_rate = kRate;
    shared.mic_selection->device_id = "test-mic";
    shared.mic_stream->open = true;
    app.state<AppState>()->is_authenticated = true;
    hold_to_record_flag = false;  // push-to-talk unless a test says otherwise
    set_recording_timers(timers);
    set_recording_durations({});
    set_recording_hooks({[] { return std::string("Editor | notes.txt"); }, [](AppHandle&) { return false; },
                         [](AppHandle&) {}});
    set_key_state_source(keys);
    // Stands in for the real voice turn: it keeps the request and the clock time at which the clip
    // was accepted, then ends the turn. With end_turns false it returns with the turn still open,
    // which leaves the closing to the guard.
    set_voice_turn_runner([this](AppHandle& a, VoiceTurnRequest r) {
      accepted.push_back(std::move(r));
      accepted_at.push_back(timers->now());
      if (end_turns) end_voice_turn(a);
    });
    LiveVoicePort port;
    port.start_live_voice_stream = [this](AppHandle&, const std::string& route, std::uint32_t,
                                          std::uint64_t generation, std::function<void(bool)> done) {
      routes.push_back(route);
      start_generations.push_back(generation);
      // A held start keeps its callback for the test to answer later. Otherwise the answer comes
      // at once and is live_start_ok, false by default, so tests run without a live stream unless
      // they ask for one.
      if (hold_starts) pending_starts.push_back(std::move(done));
      else done(live_start_ok);
    };
    port.stream_generation = [this] { return stream_generation; };
    port.push_live_pcm = [this](std::vector<float> s) { pushed += s.size(); };
    port.cancel_live_voice = [this] {
      ++cancels;
      // A cancel moves the generation on, so a start that carries an earlier number can be told
      // apart as stale.
      ++stream_generation;
    };
    port.live_stream_exists = [this] { return live_exists; };
    port.abort_voice_turn = [this](AppHandle&, const std::string& t) { turn_aborts.push_back(t); };
    port.answer_in_flight = [this] { return answer_in_flight; };
    set_live_voice_port(port);
  }
  void TearDown() override {
    set_recording_timers(nullptr);
    set_recording_durations({});
    set_recording_hooks({});
    set_key_state_source(nullptr);
    set_voice_turn_runner(nullptr);
    set_live_voice_port({});
    hold_to_record_flag = true;
    flags::server_down = false;
    flags::update_ui_locked = false;
    flags::update_flow_active = false;
    flags::tutorial_hotkeys_locked = false;
    // A bit mask: bit 1 lets the dictation hotkey through, which Auto also uses, and bit 2 the
    // assistant hotkey. The value 7 has both set; 2 alone blocks dictation, 1 alone blocks the
    // assistant.
    flags::tutorial_hotkey_slots = 7;
    flags::mic_stream_error = false;
    flags::recording_in_progress = false;
  }

  // Auto shares the dictation chord, since just the assistant mode has a chord of its own here.
  VoiceHotkeyBinding binding(HotkeyMode mode = HotkeyMode::Dictation) {
    const bool assistant = mode == HotkeyMode::Assistant;
    return VoiceHotkeyBinding{std::string(mode_name(mode)), shared.audio, shared.mic_selection,
                              assistant ? kAssistant : kDictation, mode};
  }
  void hold_keys(const HotkeyChord& c) { keys->press({vk::LControl, *key_code_to_vk(c.key)}); }
  void press(HotkeyMode mode = HotkeyMode::Dictation) {
    auto b = binding(mode);
    // The keys go down before the event is sent, because the watchdogs compare the recording with
    // the key state source and would take a chord that reads as up for a lost release.
    hold_keys(b.chord);
    on_voice_hotkey_event(b, app, ShortcutState::Pressed);
  }
  // The release event; the keys go up unless `keys_stay` is set.
  void release(HotkeyMode mode = HotkeyMode::Dictation, bool keys_stay = false) {
    if (!keys_stay) keys->release_all();
    on_voice_hotkey_event(binding(mode), app, ShortcutState::Released);
  }
  void advance(milliseconds d) { timers->advance(d, app); }
  // Adds `seconds` of audio at `amplitude` to the recording, as the sample intake would.
  void feed(double seconds, float amplitude = 0.2f) {
    std::lock_guard lock(shared.audio->mu);
    shared.audio->samples.insert(shared.audio->samples.end(), static_cast<std::size_t>(seconds * kRate), amplitude);
  }
  // Replaces the pre-roll instead of adding to it. It must be filled before the press, which
  // copies it into the recording.
  void preroll(double seconds, float amplitude = 0.2f) {
    std::lock_guard lock(shared.audio->mu);
    shared.audio->preroll.assign(static_cast<std::size_t>(seconds * kRate), amplitude);
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.name == "action-error") out.push_back(e.payload.at("text"));
    return out;
  }
  bool emitted(const std::string& name) const {
    auto n = app.event_names();
    return std::find(n.begin(), n.end(), name) != n.end();
  }
  AudioState& audio() { return *shared.audio; }
  // Back to a signed-in, idle turn with every gate open.
  void reset_case() {
    flags::server_down = false;
    flags::update_ui_locked = false;
    flags::update_flow_active = false;
    flags::tutorial_hotkeys_locked = false;
    flags::tutorial_hotkey_slots = 7;
    app.state<HotkeyCaptureState>()->active = false;
    app.state<AppState>()->is_authenticated = true;
    shared.mic_selection->device_id = "test-mic";
    shared.mic_stream->open = true;
    // Also clears the is_processing flag that one of the cases sets by hand. It runs before the
    // events are cleared because the abort can emit events of its own.
    abort_voice_activity(app);
    app.clear_events();
  }

  FakeApp app;
  SharedStates shared;
  std::shared_ptr<HoldingTimers> timers = std::make_shared<HoldingTimers>();
  std::shared_ptr<FakeKeyState> keys = std::make_shared<FakeKeyState>();
  std::vector<VoiceTurnRequest> accepted;
  std::vector<AudioState::Clock::time_point> accepted_at;
  std::vector<std::string> routes, turn_aborts;
  std::vector<std::uint64_t> start_generations;
  std::vector<std::function<void(bool)>> pending_starts;  // starts still connecting (with `hold_starts`)
  std::size_t pushed = 0;
  int cancels = 0;
  std::uint64_t stream_generation = 0;
  bool live_start_ok = false, live_exists = false, answer_in_flight = false, end_turns = true, hold_starts = false;
};

// ---- press gates ------------------------------------------------------------------------------------

TEST_F(RecordingTest, PressGatesApplyInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(RecordingTest&)> setup;
    HotkeyMode mode;
    std::vector<std::string> errors;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"capture mode", [](RecordingTest& t) { t.app.state<HotkeyCaptureState>()->active = true; },
       HotkeyMode::Dictation, {}, false},
      {"update flow under the tutorial lock",
       [](RecordingTest&) {
         flags::update_flow_active = true;
         flags::tutorial_hotkeys_locked = true;
       },
       HotkeyMode::Dictation, {}, false},
      {"update screen lock", [](RecordingTest&) { flags::update_ui_locked = true; }, HotkeyMode::Dictation, {}, false},
      {"tutorial lock", [](RecordingTest&) { flags::tutorial_hotkeys_locked = true; }, HotkeyMode::Dictation,
       {recording_text::kTutorialLocked}, false},
      {"dictation bit missing", [](RecordingTest&) { flags::tutorial_hotkey_slots = 2; }, HotkeyMode::Dictation,
       {recording_text::kTutorialLocked}, false},
      {"auto uses the dictation bit", [](RecordingTest&) { flags::tutorial_hotkey_slots = 2; }, HotkeyMode::Auto,
       {recording_text::kTutorialLocked}, false},
      {"assistant bit present", [](RecordingTest&) { flags::tutorial_hotkey_slots = 2; }, HotkeyMode::Assistant, {},
       true},
      {"assistant bit missing", [](RecordingTest&) { flags::tutorial_hotkey_slots = 1; }, HotkeyMode::Assistant,
       {recording_text::kTutorialLocked}, false},
      {"server down before sign-in",
       [](RecordingTest& t) {
         flags::server_down = true;
         t.app.state<AppState>()->is_authenticated = false;
       },
       HotkeyMode::Dictation, {recording_text::kServerDown}, false},
      {"signed out", [](RecordingTest& t) { t.app.state<AppState>()->is_authenticated = false; },
       HotkeyMode::Dictation, {recording_text::kSignIn}, false},
      {"processing", [](RecordingTest& t) { t.audio().is_processing = true; }, HotkeyMode::Dictation, {}, false},
      {"no microphone before a closed stream",
       [](RecordingTest& t) {
         t.shared.mic_selection->device_id.reset();
         t.shared.mic_stream->open = false;
       },
       HotkeyMode::Dictation, {recording_text::kNoMicSelected}, false},
      {"closed stream", [](RecordingTest& t) { t.shared.mic_stream->open = false; }, HotkeyMode::Dictation,
       {recording_text::kMicUnavailable}, false},
      {"all clear", [](RecordingTest&) {}, HotkeyMode::Dictation, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    c.setup(*this);
    // Read after reset_case, because the abort in there raises the generation too. A refused press
    // must leave the number alone; an accepted one adds exactly 1.
    const auto g = audio().generation;
    press(c.mode);
    EXPECT_EQ(errors(), c.errors);
    EXPECT_EQ(emitted("hotkey-down"), c.starts);
    EXPECT_EQ(audio().generation, c.starts ? g + 1 : g);
  }
}

// ---- the start --------------------------------------------------------------------------------------

TEST_F(RecordingTest, StartCopiesThePreRollAndAnnouncesTheMode) {
  struct Case {
    HotkeyMode mode;
    const char* payload;
  };
  for (auto c : {Case{HotkeyMode::Dictation, "dictation"}, Case{HotkeyMode::Assistant, "assistant"},
                 Case{HotkeyMode::Auto, "transcribing"}}) {
    SCOPED_TRACE(c.payload);
    abort_voice_activity(app);
    app.clear_events();
    preroll(0.8);
    // A stale error from before the press has to be cleared by it; left set, the hold watchdog
    // would take it for a failure of the new recording and force a release.
    flags::mic_stream_error = true;
    const auto g = audio().generation;
    press(c.mode);
    const auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "hotkey-down");
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_EQ(events[1].name, "processing-mode");
    EXPECT_EQ(events[1].payload, c.payload);
    std::lock_guard lock(audio().mu);
    // 0.8 s of pre-roll at 1000 samples per second gives 800 samples before new audio arrives.
    EXPECT_EQ(audio().samples.size(), 800u);
    EXPECT_EQ(audio().generation, g + 1);
    EXPECT_TRUE(audio().utterance_active && audio().recording_live && audio().push_to_talk);
    EXPECT_EQ(audio().app_context, "Editor | notes.txt");
    EXPECT_FALSE(flags::mic_stream_error.load());
    EXPECT_TRUE(flags::recording_in_progress.load());
  }
}

// ---- latched mode -----------------------------------------------------------------------------------

TEST_F(RecordingTest, LatchedPressReleasePressEndsTheRecording) {
  hold_to_record_flag = true;
  preroll(0.8);
  press();
  advance(100ms);
  // release_seen is still false at this point, and that is how a key repeat is told from the
  // second press that ends a latched recording.
  press();  // key repeat while held: nothing
  EXPECT_FALSE(emitted("recording-released"));
  release();
  EXPECT_TRUE(audio().release_seen);
  advance(1000ms);
  feed(1.0);
  press(HotkeyMode::Assistant);  // the other chord cannot interrupt
  EXPECT_FALSE(emitted("recording-released"));
  press();
  EXPECT_TRUE(emitted("recording-released"));
  release();  // the second press's release only marks the chord up
  // Longer than the 250 ms that the key-up wait can take, so the outcome is in by then. The clip
  // holds 800 samples of pre-roll plus the 1000 fed.
  advance(300ms);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].samples.size(), 1800u);
  EXPECT_EQ(accepted[0].mode, HotkeyMode::Dictation);
  EXPECT_TRUE(errors().empty());
}

// The presses are 150 ms apart, which would be a tap in push-to-talk. In latched mode the clip
// length decides: 1000 samples without pre-roll are below the 1500 needed.
TEST_F(RecordingTest, LatchedSecondPressSoonAfterIsTooShortNotATap) {
  hold_to_record_flag = true;
  press();
  feed(1.0);
  release();
  advance(150ms);
  press();
  advance(300ms);
  EXPECT_EQ(errors(), std::vector<std::string>{recording_text::kTooShort});
  EXPECT_TRUE(accepted.empty());
}

// ---- push-to-talk release and the tap rule ----------------------------------------------------------

TEST_F(RecordingTest, TapIsRejectedBelow200msAndAcceptedAt200) {
  for (int held : {199, 200}) {
    SCOPED_TRACE(held);
    abort_voice_activity(app);
    app.clear_events();
    preroll(0.8);
    press();
    advance(milliseconds(held));
    feed(1.0);
    release();
    if (held < 200) {
      EXPECT_EQ(errors(), std::vector<std::string>{recording_text::kTap});
      EXPECT_TRUE(emitted("recording-aborted"));
      EXPECT_FALSE(emitted("recording-released"));
      EXPECT_FALSE(audio().utterance_active);
    } else {
      // Skips the two events of the press, "hotkey-down" and "processing-mode", to compare the two
      // that the release adds.
      auto names = app.event_names();
      EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.begin() + 4),
                (std::vector<std::string>{"recording-released", "processing-start"}));
      advance(10ms);
      ASSERT_EQ(accepted.size(), 1u);
      EXPECT_TRUE(errors().empty());
    }
  }
}

// The tap rule exists in two places. A hold of 0 ms passes the one at release, so the release is
// announced, and the one in the finishing step then rejects the clip with the same message.
TEST_F(RecordingTest, ReleaseWithZeroHoldIsRejectedAsATapWhenFinishing) {
  preroll(0.8);
  press();
  feed(1.0);
  release();  // 0 ms on the clock: not a tap at release time
  EXPECT_TRUE(emitted("recording-released"));
  advance(10ms);
  EXPECT_EQ(errors(), std::vector<std::string>{recording_text::kTap});
}

// The finish waits for the chord to come up and looks every 50 ms. Keys raised at 120 ms are
// noticed by the look at 150; keys that stay down stop the wait at 250; keys already up cost no
// wait.
TEST_F(RecordingTest, KeyUpWaitPollsEvery50msForAtMost250ms) {
  struct Case {
    int keys_up_after;  // -1: the keys stay down
    int finish_after;
  };
  for (auto c : {Case{-1, 250}, Case{120, 150}, Case{0, 0}}) {
    SCOPED_TRACE(c.keys_up_after);
    abort_voice_activity(app);
    accepted_at.clear();
    preroll(0.8);
    press();
    advance(2000ms);
    feed(2.0);
    const auto released = timers->now();
    release(HotkeyMode::Dictation, /*keys_stay=*/c.keys_up_after != 0);
    if (c.keys_up_after > 0) {
      advance(milliseconds(c.keys_up_after));
      keys->release_all();
    }
    advance(400ms);
    // In the round where the keys stay down, they are lifted here so that the next round starts
    // clean.
    keys->release_all();
    ASSERT_EQ(accepted_at.size(), 1u);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(accepted_at[0] - released).count(), c.finish_after);
  }
}

// The old clip holds 2.8 s of speech and would have been accepted if it had been evaluated, while
// the new recording is fed nothing. An empty accepted list therefore shows that the second press
// made the pending finish stale.
TEST_F(RecordingTest, PressDuringKeyUpWaitStartsAFreshRecording) {
  preroll(0.8);
  press();
  advance(2000ms);
  feed(2.0);
  release(HotkeyMode::Dictation, /*keys_stay=*/true);
  advance(100ms);
  press(HotkeyMode::Assistant);  // the other chord: ignored
  EXPECT_EQ(audio().turn_hotkey, kDictation);
  press();  // the same chord: the old recording is stale
  EXPECT_TRUE(audio().recording_live);
  keys->release_all();
  advance(1000ms);
  EXPECT_TRUE(accepted.empty());  // the previous recording is never evaluated
}

// ---- clip evaluation --------------------------------------------------------------------------------

TEST_F(RecordingTest, FinishRecordingOutcomes) {
  struct Case {
    const char* name;
    double preroll_s, fed_s;
    float amplitude;  // of the fed audio; the pre-roll is speech
    int held_ms;
    bool live, server_down;
    std::vector<std::string> errors;
    bool aborted, accepted;
  };
  const float kSpeech = 0.2f;
  const std::vector<Case> cases = {
      {"too short, pre-roll counted", 0.8, 0.69, kSpeech, 1000, false, false, {recording_text::kTooShort}, true, false},
      {"just long enough", 0.8, 0.7, kSpeech, 1000, false, false, {}, false, true},
      {"no audio from the device", 0.0, 0.04, kSpeech, 3000, false, false, {recording_text::kNoAudio}, true, false},
      {"no audio but held briefly", 0.0, 0.04, kSpeech, 1400, false, false, {recording_text::kTooShort}, true, false},
      {"silent at the thresholds", 0.0, 2.0, -1.0f, 2000, false, false, {recording_text::kSilent}, true, false},
      {"silent with a live stream", 0.0, 2.0, -1.0f, 2000, true, false, {}, false, true},
      {"quiet but rms above", 0.0, 2.0, 0.001f, 2000, false, false, {}, false, true},
      {"peak above, rms below", 0.0, 2.0, -2.0f, 2000, false, false, {}, false, true},
      {"server down", 0.8, 2.0, kSpeech, 2000, false, true, {recording_text::kServerDown}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    abort_voice_activity(app);
    app.clear_events();
    accepted.clear();
    // Zeroed after the abort above, which cancels the live stream itself and would otherwise spoil
    // the count checked at the end of the round.
    cancels = 0;
    live_exists = false;
    flags::server_down = false;
    preroll(c.preroll_s, kSpeech);
    press();
    // Set after the press, because a stream already standing at a press is cancelled by it.
    live_exists = c.live;  // the stream the press started
    advance(milliseconds(c.held_ms));
    // The amplitudes -1 and -2 are markers for sparse patterns. One sample in 50 at 0.0045 has an
    // rms of 0.0045 / sqrt(50), about 0.00064, so peak and rms are both low and the clip is
    // silent. A peak of 0.005 gives about 0.00071, still low, but the peak alone saves the clip. A
    // steady 0.001 passes by rms.
    if (c.amplitude == -1.0f) {
      // peak exactly 0.0045, rms well under 0.0009: one sample in 50 at the peak
      for (int i = 0; i < 2 * int(kRate); ++i) feed(0.001, i % 50 == 0 ? 0.0045f : 0.0f);
    } else if (c.amplitude == -2.0f) {
      for (int i = 0; i < 2 * int(kRate); ++i) feed(0.001, i % 50 == 0 ? 0.005f : 0.0f);
    } else {
      feed(c.fed_s, c.amplitude);
    }
    // Goes down between press and release: set any earlier, the press would be refused and the
    // finishing step would not be reached.
    flags::server_down = c.server_down;
    release();
    advance(10ms);
    EXPECT_EQ(errors(), c.errors);
    EXPECT_EQ(emitted("recording-aborted"), c.aborted);
    EXPECT_EQ(accepted.size(), c.accepted ? 1u : 0u);
    EXPECT_FALSE(audio().is_processing);  // the fake voice turn ends at once, rejections never start one
    if (c.server_down) EXPECT_EQ(cancels, 1);
  }
}

// With no sample at all the user gets no error text, unlike the clip of 40 samples above, which is
// answered with a message.
TEST_F(RecordingTest, EmptyClipOnlyReportsTheAbortAndCancelsTheLiveStream) {
  press();
  advance(500ms);
  release();
  advance(10ms);
  EXPECT_TRUE(emitted("recording-aborted"));
  EXPECT_TRUE(errors().empty());
  EXPECT_GE(cancels, 1);
}

TEST_F(RecordingTest, AcceptedClipCarriesTheTurnAndAnnouncesProcessingTwice) {
  // The runner leaves the turn open, so the processing state can end here just through the guard
  // that follows the runner.
  end_turns = false;
  preroll(0.8);
  press();
  {
    std::lock_guard lock(audio().mu);
    audio().dictation_context = "Dear team,";
  }
  advance(3000ms);
  feed(3.0);
  // Set after the press, so finding it in the request shows that the token is read when the clip
  // is finished, not when recording starts.
  app.state<AppState>()->access_token = "token-1";
  release();
  advance(10ms);
  ASSERT_EQ(accepted.size(), 1u);
  const auto& r = accepted[0];
  EXPECT_EQ(r.samples.size(), 3800u);
  EXPECT_EQ(r.sample_rate, kRate);
  EXPECT_EQ(r.app_context, "Editor | notes.txt");
  EXPECT_EQ(r.access_token, "token-1");
  EXPECT_EQ(r.dictation_context, "Dear team,");
  EXPECT_EQ(r.processing_generation, 1u);
  auto names = app.event_names();
  // One comes with the release and the second when the clip is accepted.
  EXPECT_EQ(std::count(names.begin(), names.end(), "processing-start"), 2);
  // The runner returned without ending the turn: the guard closes it.
  EXPECT_EQ(turn_aborts, std::vector<std::string>{recording_text::kInterrupted});
  EXPECT_EQ(names.back(), "processing-end");
  EXPECT_FALSE(audio().is_processing);
}

TEST_F(RecordingTest, GuardDoesNothingWhenTheTurnEndedItself) {
  preroll(0.8);
  press();
  advance(2000ms);
  feed(2.0);
  release();
  advance(10ms);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(turn_aborts.empty());
  auto names = app.event_names();
  // A guard that acted on a turn already closed would show up as a second "processing-end".
  EXPECT_EQ(std::count(names.begin(), names.end(), "processing-end"), 1);
}

// While the clip's level is measured (off the main thread) the clip counts as processing: a press waits
// for its outcome as for any turn, and an abort drops it with "recording-aborted" and "processing-end".
TEST_F(RecordingTest, TheLevelScanKeepsTheClipInProcessing) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort during the scan" : "press during the scan");
    accepted.clear();
    preroll(0.8);
    press();
    advance(2000ms);
    feed(2.0);
    // Must be set before the release, since the finishing step hands over the level scan during
    // the advance that follows.
    timers->hold = true;
    release();
    advance(10ms);
    ASSERT_EQ(timers->held.size(), 1u) << "the level scan is under way";
    EXPECT_TRUE(audio().is_processing);
    app.clear_events();
    if (abort) {
      abort_voice_activity(app);
      EXPECT_EQ(app.event_names(), (std::vector<std::string>{"recording-aborted", "processing-end"}));
    } else {
      press();
      EXPECT_FALSE(emitted("hotkey-down")) << "the press is ignored while the clip is processed";
      keys->release_all();
    }
    // In the abort round the scan still completes, but its result belongs to a clip already given
    // up and must not start a voice turn.
    timers->run_held();
    advance(10ms);
    EXPECT_EQ(accepted.size(), abort ? 0u : 1u);
    EXPECT_FALSE(audio().is_processing);
    EXPECT_FALSE(audio().utterance_active);
  }
}

// ---- the live stream of a press ---------------------------------------------------------------------

// A stream still standing at a press belongs to no turn: it is given up, and the press's own start carries
// the generation that follows, so a start for a recording given up later opens nothing. The press does not
// wait for its start: the feed begins once the start reports an open stream.
TEST_F(RecordingTest, APressStartsAStreamOfItsOwnWithoutWaitingForIt) {
  preroll(0.8);
  hold_starts = true;
  press();
  EXPECT_EQ(cancels, 0);
  // No stream was standing, so the press cancelled nothing and its start carries the untouched
  // generation 0.
  EXPECT_EQ(start_generations, std::vector<std::uint64_t>{0});
  advance(600ms);
  EXPECT_EQ(pushed, 0u) << "no feed before the stream is open";
  ASSERT_EQ(pending_starts.size(), 1u);
  pending_starts[0](true);
  advance(200ms);
  EXPECT_EQ(pushed, 800u) << "the pre-roll";
  abort_voice_activity(app);
  EXPECT_EQ(cancels, 1);

  live_exists = true;  // left standing by a turn that ended without handing it on
  press();
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(start_generations, (std::vector<std::uint64_t>{0, 2})) << "the generation after the press's cancel";
  // The recording is given up (a tap) while its start still connects: the cancel moves the generation on.
  advance(100ms);
  release();
  EXPECT_EQ(errors(), std::vector<std::string>{recording_text::kTap});
  // The abort moved the generation to 1, the second press to 2 and the tap to 3. The start still
  // connecting carries 2, so it no longer matches.
  EXPECT_EQ(stream_generation, 3u);
}

// ---- the stray release ------------------------------------------------------------------------------

TEST_F(RecordingTest, StrayReleaseAfterARejectedClipLeavesTheTurnAtRest) {
  press();
  advance(500ms);
  feed(0.5);
  release();
  advance(10ms);
  ASSERT_EQ(errors(), std::vector<std::string>{recording_text::kTooShort});
  ASSERT_TRUE(audio().release_announced);
  release();  // a stray release of the same chord
  EXPECT_FALSE(audio().utterance_active);
  app.clear_events();
  press(HotkeyMode::Assistant);  // the other chord still records
  EXPECT_TRUE(emitted("hotkey-down"));
}

// ---- watchdogs --------------------------------------------------------------------------------------

TEST_F(RecordingTest, PushToTalkCheckAt300msForcesALostRelease) {
  preroll(0.8);
  press();
  feed(1.0);
  advance(250ms);
  keys->release_all();  // no release event arrives
  advance(49ms);
  EXPECT_FALSE(emitted("recording-released"));
  advance(1ms);
  EXPECT_TRUE(emitted("recording-released"));
  advance(10ms);
  EXPECT_EQ(accepted.size(), 1u);
}

// The watchdog polls every 60 ms, at 420 and 480 here. The clock stops at 459 after the first
// sighting and at 489 after the second, which is the one that forces the release.
TEST_F(RecordingTest, HoldWatchdogNeedsTwoPollsWithTheChordUp) {
  preroll(0.8);
  press();
  feed(1.0);
  advance(400ms);  // past the check at 300 ms
  keys->release_all();
  advance(59ms);  // the poll at 420 sees it up, the confirmation is due at 480
  EXPECT_FALSE(emitted("recording-released"));
  advance(30ms);
  EXPECT_TRUE(emitted("recording-released"));
}

TEST_F(RecordingTest, ChordFlickerIsNotARelease) {
  press();
  advance(400ms);
  keys->release_all();
  advance(30ms);  // the poll at 420 sees the chord up
  // Down again at 430, before the confirming poll at 480, which must then forget the earlier
  // sighting.
  hold_keys(kDictation);
  advance(500ms);
  EXPECT_FALSE(emitted("recording-released"));
}

// The chord stays down in both rounds, so the release can come from neither key check. With a
// limit of 5000 ms the poll at 4980 is too early and the one at 5040 forces it, inside the last 60
// ms step.
TEST_F(RecordingTest, HoldWatchdogForcesReleaseOnMicErrorAndAtTheLengthLimit) {
  for (bool mic_error : {true, false}) {
    SCOPED_TRACE(mic_error);
    abort_voice_activity(app);
    app.clear_events();
    // Starts from the current durations, so the length limit is the one value that changes.
    auto d = recording_durations();
    d.max_recording = 5000ms;
    set_recording_durations(d);
    preroll(0.8);
    press();
    feed(2.0);
    if (mic_error) {
      advance(1000ms);
      flags::mic_stream_error = true;
      advance(60ms);
    } else {
      advance(4990ms);
      EXPECT_FALSE(emitted("recording-released"));
      advance(60ms);
    }
    EXPECT_TRUE(emitted("recording-released"));
  }
}

// In latched mode a chord found up does not end the recording, it just sets release_seen. Without
// that mark the next press would pass for a key repeat and could not end the recording.
TEST_F(RecordingTest, LatchedWatchdogMarksALostReleaseSoTheNextPressEnds) {
  hold_to_record_flag = true;
  preroll(0.8);
  press();
  feed(1.0);
  keys->release_all();  // the release event is lost
  advance(400ms);
  EXPECT_TRUE(audio().release_seen);
  EXPECT_FALSE(emitted("recording-released"));
  press();
  EXPECT_TRUE(emitted("recording-released"));
}

TEST_F(RecordingTest, ProcessingWatchdogResetsAStuckTurnAfter70s) {
  {
    std::lock_guard lock(audio().mu);
    audio().is_processing = true;
    audio().processing_generation = 4;
  }
  // Two watchdogs are started but the clip in progress is number 4, so the one for 3 must not act.
  // The single abort and the single "processing-end" below confirm it.
  processing_watchdog(app, shared.audio, 3);  // an older clip: no effect
  processing_watchdog(app, shared.audio, 4);
  advance(69'999ms);
  EXPECT_TRUE(audio().is_processing);
  advance(1ms);
  EXPECT_FALSE(audio().is_processing);
  EXPECT_EQ(turn_aborts, std::vector<std::string>{recording_text::kTimedOut});
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"processing-end"});
}

// ---- live feed ---------------------------------------------------------------------------------------

TEST_F(RecordingTest, LiveFeedSendsEachSampleOnceAndTheTailAtTheEnd) {
  live_start_ok = true;
  preroll(0.8);
  press();
  advance(200ms);
  EXPECT_EQ(routes, std::vector<std::string>{"dictation"});
  EXPECT_EQ(pushed, 800u);  // the first send carries the pre-roll
  feed(1.0);
  advance(200ms);
  EXPECT_EQ(pushed, 1800u);
  feed(0.5);
  release();
  advance(10ms);
  EXPECT_EQ(pushed, 2300u);
  ASSERT_EQ(accepted.size(), 1u);
}

// ---- helpers -----------------------------------------------------------------------------------------

TEST_F(RecordingTest, AbortVoiceActivityReportsOnlyWhenSomethingRan) {
  const auto g = audio().generation;
  feed(0.5);
  abort_voice_activity(app);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(audio().generation, g + 1);
  EXPECT_TRUE(audio().samples.empty());
  press();
  app.clear_events();
  abort_voice_activity(app);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"recording-aborted", "processing-end"}));
  EXPECT_GE(cancels, 2);
}

TEST(PickTestRoute, KeepsDirectModesAndSplitsAuto) {
  EXPECT_EQ(pick_test_route(HotkeyMode::Dictation), HotkeyMode::Dictation);
  EXPECT_EQ(pick_test_route(HotkeyMode::Assistant), HotkeyMode::Assistant);
  // Either direct mode is a valid answer for Auto, so the test accepts both and rules out just
  // Auto itself.
  const auto r = pick_test_route(HotkeyMode::Auto);
  EXPECT_TRUE(r == HotkeyMode::Dictation || r == HotkeyMode::Assistant);
}

// The limit of 1000 ms allows 1000 samples, plus 800 of headroom, the size of a 0.8 s pre-roll at
// this rate. Two blocks of 700 make 1400, the third is cut to 400, and the last two add nothing.
TEST(RecordingLimit, SampleIntakeStopsAtTheLimit) {
  auto d = recording_durations();
  d.max_recording = 1000ms;
  set_recording_durations(d);
  AudioState audio;
  AppHandleSlot slot;
  audio.stream_rate = 1000;
  audio.utterance_active = true;
  std::vector<float> block(700, 0.1f);
  for (int i = 0; i < 5; ++i) on_audio_samples(audio, slot, block, 1);
  EXPECT_EQ(audio.samples.size(), max_recording_samples(1000));
  EXPECT_EQ(audio.samples.size(), 1800u);
  // This test has no fixture to restore the durations, so the shortened limit would carry over to
  // later tests.
  set_recording_durations({});
}

}  // namespace
}  // namespace talvenor
