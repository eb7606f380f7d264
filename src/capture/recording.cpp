/*
 * Drives a voice recording from hotkey press to finished turn. A press passes the gates and starts
 * a recording seeded with the pre-roll; a release waits for the keys to come up, takes the clip,
 * measures its level off the main thread and hands it to the voice turn. Meanwhile a feed streams
 * new samples and watchdogs catch lost releases, microphone errors and stuck processing. All of it
 * shares one `AudioState` under its mutex, and delayed steps carry a generation number that they
 * compare before acting, so steps left over from an older recording fall away.
 */
#include "capture/recording.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "capture/sample_intake.h"
#include "capture/voice_activity.h"
#include "core/core_state.h"
#include "core/overlay_window.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "settings/app_state.h"
#include "settings/neighbours.h"
#include "settings/sign_in.h"
#include "settings/user_settings.h"
#include "settings/voice_settings.h"
#include "context/foreground_identity.h"

namespace talvenor {
namespace {

using Clock = AudioState::Clock;
using std::chrono::milliseconds;

struct RuntimeTimers : RecordingTimers {
  Clock::time_point now() override { return Clock::now(); }
  void after(milliseconds delay, std::function<void()> fn) override {
    // The handler holds the timer it belongs to, because destroying a timer cancels its wait. A
    // cancelled wait arrives with an error and does not run `fn`.
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }
  void run_blocking(std::function<void()> fn) override { spawn_blocking(std::move(fn)); }
};

// Guards the four settings below. It is also taken while an `AudioState` lock is held, through
// `now()` and `hooks()`, so code under this mutex must not take an audio lock.
std::mutex g_mu;
RecordingDurations g_durations;
std::shared_ptr<RecordingTimers> g_timers;
RecordingHooks g_hooks;

// Works on a copy and fills each empty hook with the real function, so callers can call the three
// hooks without testing them.
RecordingHooks hooks() {
  RecordingHooks h;
  {
    std::lock_guard lock(g_mu);
    h = g_hooks;
  }
  if (!h.foreground_app_identity) h.foreground_app_identity = [] { return foreground_app_identity(); };
  if (!h.is_enhanced_processor) h.is_enhanced_processor = [](AppHandle& app) { return is_enhanced_processor(app); };
  if (!h.warm_up_ai_ws) h.warm_up_ai_ws = [](AppHandle& app) { warm_up_ai_ws(&app); };
  return h;
}

// Reads the installed timers' clock, so time comparisons and delays follow the same source,
// replaced or not.
Clock::time_point now() { return recording_timers()->now(); }

std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

const char* state_name(ShortcutState s) { return s == ShortcutState::Pressed ? "Pressed" : "Released"; }

const char* processing_mode_payload(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::Assistant: return "assistant";
    case HotkeyMode::Dictation: return "dictation";
    default: return "transcribing";
  }
}

// Auto and Dictation share bit 1, Assistant has bit 2 and re-paste bit 4. A slot mask of 5
// therefore admits Auto, Dictation and re-paste and refuses Assistant.
std::uint8_t tutorial_bit(HotkeyMode mode) { return mode == HotkeyMode::Assistant ? 2 : 1; }
constexpr std::uint8_t kRepasteSlotBit = 4;

// Returns the turn to idle after a processing phase that did not end by itself.
void reset_processing_turn(AudioState& a) {
  a.recording_live = false;
  a.is_processing = false;
  a.level_scan = false;
  a.utterance_active = false;
  a.capture_end.reset();
  a.released_at.reset();
  a.pressed_at.reset();
  a.release_announced = false;
  a.samples.clear();
  a.sent_samples = 0;
}

// The watchdogs run on timer callbacks, so the release is moved to the main thread.
// `handle_record_release` takes the audio lock itself and checks the turn again when it gets
// there.
void post_forced_release(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode) {
  app.run_on_main([&app, audio = std::move(audio), chord, mode] { handle_record_release(app, audio, chord, mode); });
}

void cancel_live() {
  if (auto cancel = live_voice_port().cancel_live_voice) cancel();
}

// Starts a recording (the press passed every gate). Called with the lock held; releases it.
void start_recording(const VoiceHotkeyBinding& b, AppHandle& app, std::unique_lock<std::mutex>& lock) {
  AudioState& a = *b.audio;
  // In this code a set flag selects tap-to-toggle, and a clear one means the chord is held while
  // speaking.
  const bool latched = hold_to_record_flag.load();
  log_out(fmt::format("🎤 Recording START ({}, mode={})", mode_name(b.mode), latched ? "tap-to-toggle" : "hold-to-record"));
  // Cleared before the hold watchdog starts, or an error from an earlier stream would end this
  // recording at its first tick.
  flags::mic_stream_error.store(false);
  cancel_pending_assistant_typing();
  flags::recording_in_progress.store(true);

  const auto h = hooks();
  a.utterance_active = true;
  a.push_to_talk = !latched;
  a.release_seen = false;
  a.recording_live = true;
  a.turn_hotkey = b.chord;
  a.capture_end.reset();
  // Retires every delayed step of the previous recording; the steps started below all carry `g`.
  const std::uint64_t g = ++a.generation;
  a.release_announced = false;
  a.released_at.reset();
  a.samples.clear();
  a.sent_samples = 0;
  // The recording begins with the audio from just before the press. `sent_samples` is 0, so the
  // live feed sends this part as well.
  a.samples.assign(a.preroll.begin(), a.preroll.end());
  a.pressed_at = now();
  a.app_context = h.foreground_app_identity();
  // Cleared under the lock and before the capture threads start, so a fast capture cannot have its
  // result wiped.
  a.dictation_context.reset();
  a.selected_text.reset();

  // A live stream still standing at a press belongs to no turn (its recording was given up, or its turn
  // ended without handing it on): the new recording starts a stream of its own, never one that still
  // holds the old audio.
  const auto live = live_voice_port();
  if (live.live_stream_exists()) {
    log_err("[hotkey] giving up a live stream that no turn owns");
    if (live.cancel_live_voice) live.cancel_live_voice();
  }
  // Read after the old stream was given up, so the start further down receives the number that
  // holds from then on.
  const std::uint64_t stream_generation = live.stream_generation();

  const auto ctx = turn_context_port();
  if (ctx.remember_reply_hotkey) ctx.remember_reply_hotkey(b.mode);
  const bool enhanced = h.is_enhanced_processor(app);

  app.emit("hotkey-down", nullptr);
  app.emit("processing-mode", processing_mode_payload(b.mode));
  if (b.mode == HotkeyMode::Auto) log_out("🎤 Smart Hotkey (Auto) — recording");
  // The steps below take the audio lock themselves, and the mutex is not recursive: keeping it
  // here would block this thread for good.
  lock.unlock();

  // The text box is read for Auto and Dictation in any case, and for Assistant only with the
  // enhanced processor. The selection is read for Assistant alone, under the same condition.
  if ((b.mode != HotkeyMode::Assistant || enhanced) && ctx.textbox_context_thread)
    ctx.textbox_context_thread(b.audio, 500, g);
  if (b.mode == HotkeyMode::Assistant && enhanced && ctx.assistant_context_thread)
    ctx.assistant_context_thread(b.audio, 500, g);
  h.warm_up_ai_ws(app);
  spawn_live_audio_feed(app, b.audio, b.mode, stream_generation);
  spawn_hold_watchdog(app, b.audio, b.chord, b.mode, g);
  if (!hold_to_record_flag.load()) ptt_release_check(app, b.audio, g, b.chord, b.mode);
}

// What the evaluation keeps of a taken clip while its level is measured.
struct TakenClip {
  std::vector<float> samples;
  std::optional<std::string> dictation_context, selected_text;
  float seconds = 0.0f;
};

// The rest of the evaluation, on the main thread once the level is known (steps from the silence test on).
void evaluate_taken_clip(AppHandle& app, const std::shared_ptr<AudioState>& audio, HotkeyMode mode,
                         std::uint64_t generation, std::uint64_t processing_generation, TakenClip clip,
                         ClipLevel level) {
  // Two numbers tie this step to its clip: the recording generation and the processing generation
  // set when the clip was taken. Both must still match, and the level scan must still be pending.
  AudioState& a = *audio;
  std::unique_lock lock(a.mu);
  const auto port = live_voice_port();
  // The clip was kept in processing while its level was measured. An abort or the update flow reset the
  // turn meanwhile (and told the windows so): the clip is dropped, and with it its live stream unless a
  // new recording has started since.
  if (a.generation != generation || !a.is_processing || !a.level_scan ||
      a.processing_generation != processing_generation) {
    if (!a.utterance_active && !a.is_processing && port.cancel_live_voice) port.cancel_live_voice();
    return;
  }
  // Ends the scan phase. While it was set, a release was ignored outright; from here on, whether
  // an answer is in flight decides that.
  a.level_scan = false;
  const std::uint32_t rate = a.stream_rate;
  // A quiet clip is dropped only when no live stream exists. With one open, its audio has already
  // been sent, so the turn goes on.
  if (is_silent(level)) {
    if (port.live_stream_exists()) {
      log_out(fmt::format("⚠ Local clip soft ({:.2f}s peak={:.6f} rms={:.6f}) — hold-rt already live, committing anyway",
                          clip.seconds, level.peak, level.rms));
    } else {
      log_out(fmt::format("🔇 No usable audio in clip ({:.2f}s, {} samples @ {}Hz) — peak={:.6f} rms={:.6f}",
                          clip.seconds, clip.samples.size(), rate, level.peak, level.rms));
      // Processing is ended before the message, as the turn stops here and no guard exists yet
      // that would do it later.
      a.is_processing = false;
      abort_recording_with_message(app, recording_text::kSilent);
      return;
    }
  }
  log_out(fmt::format("🎙 Clip OK ({:.2f}s, {} samples @ {}Hz) — peak={:.4f} rms={:.4f}", clip.seconds,
                      clip.samples.size(), rate, level.peak, level.rms));
  if (flags::server_down.load()) {
    // The turn never reaches the voice interaction: its live stream is given up too.
    a.is_processing = false;
    if (port.cancel_live_voice) port.cancel_live_voice();
    emit_action_error(app, recording_text::kServerDown);
    return;
  }
  const std::uint64_t p = processing_generation;
  // Armed before the turn is started, so the time limit also covers the wait for a thread.
  processing_watchdog(app, audio, p);
  VoiceTurnRequest req;
  // The app in front at the press is preferred, since focus may have moved by now; the current one
  // is the fallback when that was empty.
  req.app_context = a.app_context.empty() ? hooks().foreground_app_identity() : a.app_context;
  req.access_token = current_access_token(app);
  app.emit("processing-start", nullptr);
  req.samples = std::move(clip.samples);
  req.sample_rate = rate;
  req.dictation_context = std::move(clip.dictation_context);
  req.selected_text = std::move(clip.selected_text);
  req.mode = mode;
  req.processing_generation = p;
  // `voice_turn_task` creates a guard whose release takes this same lock, so the lock must be free
  // in case the task is dropped or ends before the call returns.
  lock.unlock();
  voice_turn_task(app, audio, p, std::move(req));
}

}  // namespace

// ---- configuration ----------------------------------------------------------------------------------

RecordingDurations recording_durations() {
  std::lock_guard lock(g_mu);
  return g_durations;
}
void set_recording_durations(const RecordingDurations& d) {
  std::lock_guard lock(g_mu);
  g_durations = d;
}
void set_recording_timers(std::shared_ptr<RecordingTimers> timers) {
  std::lock_guard lock(g_mu);
  g_timers = std::move(timers);
}
std::shared_ptr<RecordingTimers> recording_timers() {
  std::lock_guard lock(g_mu);
  // Created on first use, so installing null brings the real timers back at the next call.
  if (!g_timers) g_timers = std::make_shared<RuntimeTimers>();
  return g_timers;
}
void set_recording_hooks(RecordingHooks h) {
  std::lock_guard lock(g_mu);
  g_hooks = std::move(h);
}

// The limit covers the longest recording plus the pre-roll it starts with. For a limit of 60 s at
// 32000 Hz that is 60000 * 32000 / 1000 = 1920000 samples plus the pre-roll capacity. A rate of 0
// is counted as 1.
std::size_t max_recording_samples(std::uint32_t rate) {
  const auto r = std::max<std::uint32_t>(rate, 1);
  const auto limit_ms = static_cast<std::size_t>(recording_durations().max_recording.count());
  return limit_ms * r / 1000 + preroll_capacity(r);
}

const char* live_route(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::Assistant: return "assistant";
    case HotkeyMode::Dictation: return "dictation";
    default: return "auto";
  }
}

// ---- small helpers ----------------------------------------------------------------------------------

void abort_recording_with_message(AppHandle& app, const std::string& text) {
  cancel_live();
  app.emit("recording-aborted", nullptr);
  emit_action_error(app, text);
}

void cancel_pending_assistant_typing() {
  if (auto cancel = turn_context_port().cancel_pending_reply) cancel();
}

// ---- the press and release handler ------------------------------------------------------------------

void on_voice_hotkey_event(const VoiceHotkeyBinding& b, AppHandle& app, ShortcutState state) {
  log_err(fmt::format("[hotkey] {} event id={} state={}", b.name, b.chord.id, state_name(state)));
  {
    auto capture = app.state<HotkeyCaptureState>();
    // The application state decides when it exists; the process-wide copy of the flag is the
    // fallback.
    if (capture ? capture->active.load() : flags::hotkey_capture_active.load()) {
      log_err("[hotkey] ignored — capture mode active");
      return;
    }
  }
  bool signed_in = false;
  if (auto st = app.state<AppState>()) signed_in = st->is_authenticated.load();
  if (!b.audio) return;
  AudioState& a = *b.audio;
  std::unique_lock lock(a.mu);

  if (state == ShortcutState::Released) {
    // Only the chord that started the turn can end it, so letting go of the other chord has no
    // effect.
    if (!a.turn_hotkey || *a.turn_hotkey != b.chord) return;
    if (!a.push_to_talk) {
      // Marks that the keys came up after the starting press. Without this mark the second press
      // would look like key repeat and be ignored.
      a.release_seen = true;
      return;
    }
    // A release after the recording stopped being live is handled only when nothing is processing;
    // `handle_record_release` marks the recording active again only if it then accepts the release.
    if (!a.utterance_active && !((a.recording_live || a.release_announced) && !a.is_processing)) return;
    // Released first, because `handle_record_release` locks the same mutex.
    lock.unlock();
    handle_record_release(app, b.audio, b.chord, b.mode);
    return;
  }

  // Press gates, in order.
  if (flags::update_ui_locked.load() || flags::update_flow_active.load()) {
    log_err("[hotkey] ignored — update flow active");
    return;
  }
  if (flags::tutorial_hotkeys_locked.load() || (flags::tutorial_hotkey_slots.load() & tutorial_bit(b.mode)) == 0) {
    emit_action_error(app, recording_text::kTutorialLocked);
    return;
  }
  if (flags::server_down.load()) {
    emit_action_error(app, recording_text::kServerDown);
    return;
  }
  if (!signed_in) {
    log_err("[hotkey] ignored — not authenticated");
    emit_action_error(app, recording_text::kSignIn);
    return;
  }
  if (a.utterance_active) {
    if (!a.turn_hotkey || *a.turn_hotkey != b.chord) return;  // the other chord cannot interrupt
    if (a.recording_live) {
      if (a.push_to_talk) return;  // key repeat while the chord is held
      // A toggle stops only on a real second press: the keys must have been seen up since the
      // first one. Key repeat during the first press therefore does not end the recording at once.
      if (a.is_processing || !a.release_seen) return;
      a.release_seen = false;
      lock.unlock();
      handle_record_release(app, b.audio, b.chord, b.mode);
      return;
    }
    // A finish already scheduled, or a clip in processing, keeps the turn. Otherwise an utterance
    // that is active but no longer live gives way, and this press starts a new recording.
    if (a.is_processing || a.capture_end) return;
    log_err("[hotkey] clearing stale utterance_active");
    a.utterance_active = false;
  }
  if (a.is_processing) return;
  {
    bool selected = false;
    if (b.mic) {
      // Taken while the audio lock is held, so the order is audio first, then microphone; code
      // that needs both must keep it.
      std::lock_guard mic_lock(b.mic->mu);
      selected = b.mic->device_id.has_value();
    }
    if (!selected) {
      emit_action_error(app, recording_text::kNoMicSelected);
      return;
    }
  }
  {
    auto stream = app.state<MicStreamState>();
    // A selected device is not enough: its stream has to be open at this moment, or the recording
    // would stay empty.
    if (!stream || !stream->open.load()) {
      emit_action_error(app, recording_text::kMicUnavailable);
      return;
    }
  }
  start_recording(b, app, lock);
}

// ---- release ----------------------------------------------------------------------------------------

void handle_record_release(AppHandle& app, const std::shared_ptr<AudioState>& audio, const HotkeyChord& chord,
                           HotkeyMode mode) {
  AudioState& a = *audio;
  std::unique_lock lock(a.mu);
  if (a.is_processing) {
    // Real processing keeps going: a level scan or an answer in flight swallows the release. With
    // neither, the flag is left over and is cleared so that the release can proceed.
    if (a.level_scan || live_voice_port().answer_in_flight()) return;
    log_err("[hotkey] clearing stale is_processing on release");
    a.is_processing = false;
    a.release_announced = false;
  }
  bool reactivated = false;
  if (!a.utterance_active) {
    // Neither live nor announced means there is no recording to release.
    if (!a.recording_live && !a.release_announced) return;
    a.utterance_active = true;
    reactivated = true;
  }
  if (a.capture_end || a.released_at) {
    // Already accepted. A recording marked active only for this release goes back to rest, so it does
    // not grow without bound or block the other chord.
    if (reactivated) a.utterance_active = false;
    return;
  }
  const auto d = recording_durations();
  const auto t = now();
  if (a.pressed_at && a.push_to_talk) {
    const auto held = whole_ms(t - *a.pressed_at);
    // For a tap limit of, say, 200 ms, a hold of 150 ms is dropped here. One of 0 ms passes on to
    // `finish_recording`, whose own tap test has no lower bound. In toggle mode a short press is
    // no tap.
    if (held >= 1 && held < d.tap_limit.count()) {
      a.pressed_at.reset();
      a.recording_live = false;
      a.capture_end.reset();
      a.utterance_active = false;
      a.release_announced = false;
      flags::recording_in_progress.store(false);
      a.samples.clear();
      // No finish follows a tap, so raising the number is what stops the watchdog, the release
      // check and the context captures of this press.
      a.generation++;
      abort_recording_with_message(app, recording_text::kTap);
      return;
    }
  }
  a.released_at = t;
  flags::recording_in_progress.store(false);
  if (a.recording_live) emit_recording_released(app, a);
  // Retires the steps tied to the press number, among them the hold watchdog. Only the wait for
  // the chord carries the new number, so two finishes cannot run for one release.
  const std::uint64_t g = ++a.generation;
  lock.unlock();
  await_chord_up(app, audio, chord, mode, g);
}

// Called with the audio lock held. `release_announced` lets the announcement out once per
// recording, while the live mark is dropped on every call.
void emit_recording_released(AppHandle& app, AudioState& a) {
  a.recording_live = false;
  if (a.release_announced) return;
  if (auto reset = live_voice_port().reset_dictation_stream) reset();
  a.release_announced = true;
  reaffirm_overlay_topmost(app);
  app.emit("recording-released", nullptr);
  reaffirm_overlay_topmost(app);
  app.emit("processing-start", nullptr);
}

namespace {
void chord_up_step(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                   std::uint64_t g, Clock::time_point deadline) {
  auto timers = recording_timers();
  // Ends when the keys are up or time is out, so a key that reads as stuck cannot hold the clip
  // back forever. With a limit of 100 ms and a poll of 30 ms the checks fall at about 0, 30, 60,
  // 90 and 120 ms, and the last goes on in any case.
  if (!hotkey_is_held(chord) || timers->now() >= deadline) {
    app.run_on_main([&app, audio, mode, g] { schedule_finish_recording(app, audio, mode, g); });
    return;
  }
  timers->after(recording_durations().key_up_poll, [&app, audio, chord, mode, g, deadline] {
    {
      std::lock_guard lock(audio->mu);
      // A new recording, or a turn reset in the meantime, ends the polling here without a finish.
      if (audio->generation != g || !audio->utterance_active) return;
    }
    chord_up_step(app, audio, chord, mode, g, deadline);
  });
}
}  // namespace

void await_chord_up(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                    std::uint64_t generation) {
  // Fixed once at the start; the polls pass the same deadline along, so they cannot extend it.
  const auto deadline = now() + recording_durations().key_up_limit;
  chord_up_step(app, std::move(audio), chord, mode, generation, deadline);
}

void schedule_finish_recording(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyMode mode,
                               std::uint64_t generation) {
  {
    std::lock_guard lock(audio->mu);
    // `capture_end` doubles as the mark that a finish is on its way: a second call for the same
    // release stops here, and presses and releases leave the turn alone until it is taken.
    if (audio->generation != generation || !audio->utterance_active || audio->capture_end) return;
    audio->capture_end = now();
  }
  deferred_finish(app, std::move(audio), generation, mode);
}

void deferred_finish(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t generation, HotkeyMode mode) {
  // Goes through the timer even with no delay, so the finish runs as a later main-thread step and
  // not inside the caller, and the lock can be taken afresh.
  recording_timers()->after(milliseconds(0), [&app, audio, generation, mode] {
    app.run_on_main([&app, audio, generation, mode] {
      std::lock_guard lock(audio->mu);
      // `finish_recording` runs with this lock held, so the samples cannot grow between this check
      // and the moment they are taken.
      if (audio->generation != generation) return;
      audio->capture_end.reset();
      finish_recording(app, *audio, audio, mode);
    });
  });
}

ClipLevel measure_clip(const std::vector<float>& samples) {
  ClipLevel l;
  if (samples.empty()) return l;
  double sum = 0.0;
  for (float s : samples) {
    if (std::isnan(s)) continue;
    l.peak = std::max(l.peak, std::fabs(s));
    sum += static_cast<double>(s) * s;
  }
  l.rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  return l;
}

// Needs the audio lock held and `a` to be the object behind `audio`; the shared pointer is there
// for the background steps, which outlive this call. It either drops the clip with a message or
// takes it out of the state and sends it to be measured.
void finish_recording(AppHandle& app, AudioState& a, const std::shared_ptr<AudioState>& audio, HotkeyMode mode) {
  if (a.is_processing) return;
  a.recording_live = false;
  a.capture_end.reset();
  a.utterance_active = false;
  flags::recording_in_progress.store(false);

  if (a.samples.empty()) {
    // The windows are told only if they were told of the release; otherwise nothing on screen
    // waits for an end.
    if (a.release_announced) app.emit("recording-aborted", nullptr);
    // Nothing reaches the voice interaction: a live stream started for this turn is given up.
    cancel_live();
    return;
  }
  // A missing press time counts as 0 ms, which in hold-to-record mode is below any positive tap
  // limit.
  const std::int64_t held = a.pressed_at ? whole_ms(now() - *a.pressed_at) : 0;
  // 16000 samples at 32000 Hz make 0.5 s. The rate is raised to at least 1 so that a rate of 0
  // cannot divide by zero.
  const float seconds =
      static_cast<float>(a.samples.size()) / static_cast<float>(std::max<std::uint32_t>(a.stream_rate, 1));
  if (a.push_to_talk && held < recording_durations().tap_limit.count()) {
    log_out(fmt::format("⚡ Tap detected ({}ms) — ignoring", held));
    a.pressed_at.reset();
    a.samples.clear();
    abort_recording_with_message(app, recording_text::kTap);
    return;
  }
  a.pressed_at.reset();
  if (seconds < kMinClipSeconds) {
    log_out(fmt::format("⏱ Clip too short ({:.2f}s captured, {}ms held) — ignoring", seconds, held));
    a.samples.clear();
    // Much held time with hardly any audio points to the microphone, so that case gets its own
    // message instead of being called too short.
    abort_recording_with_message(app, held >= kNoAudioHeldMs && seconds < kNoAudioSeconds ? recording_text::kNoAudio
                                                                                         : recording_text::kTooShort);
    return;
  }
  TakenClip clip;
  clip.samples = std::move(a.samples);
  // A moved-from vector has no promised content, so it is emptied explicitly. The two optionals
  // use `exchange` for a like reason: a moved-from optional still reports a value.
  a.samples.clear();
  clip.dictation_context = std::exchange(a.dictation_context, std::nullopt);
  clip.selected_text = std::exchange(a.selected_text, std::nullopt);
  clip.seconds = seconds;
  // The live stream gets the part the feed has not sent: with 48000 samples taken and 44800 sent,
  // the last 3200. The count returns to 0 together with the samples, so the feed finds nothing new
  // afterwards.
  const std::size_t n = std::exchange(a.sent_samples, 0);
  if (clip.samples.size() > n) {
    if (auto push = live_voice_port().push_live_pcm)
      push(std::vector<float>(clip.samples.begin() + static_cast<std::ptrdiff_t>(n), clip.samples.end()));
  }
  // The level scan covers up to 20 minutes of audio: it runs off the main thread and without the lock,
  // and the evaluation resumes on the main thread for the same generation. Meanwhile the clip counts as
  // processing (with its own processing generation, so no watchdog of an earlier clip takes it for its
  // own): a press waits for the outcome as it does for a turn, and an abort reports the dropped clip.
  const std::uint64_t g = a.generation;
  a.is_processing = true;
  a.level_scan = true;
  const std::uint64_t p = ++a.processing_generation;
  // The closures are stored in `std::function`, which needs them copyable; sharing the clip keeps
  // those copies from duplicating the audio.
  auto shared_clip = std::make_shared<TakenClip>(std::move(clip));
  recording_timers()->run_blocking([&app, audio, mode, g, p, shared_clip] {
    const ClipLevel level = measure_clip(shared_clip->samples);
    app.run_on_main([&app, audio, mode, g, p, shared_clip, level] {
      evaluate_taken_clip(app, audio, mode, g, p, std::move(*shared_clip), level);
    });
  });
}

// ---- processing -------------------------------------------------------------------------------------

ProcessingGuard::ProcessingGuard(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t p)
    : app_(app), audio_(std::move(audio)), generation_(p) {}

// Takes the audio lock, so the last reference to a guard must not be dropped by a thread that
// holds it.
ProcessingGuard::~ProcessingGuard() {
  if (audio_) release_processing_guard(app_, *audio_, generation_);
}

void release_processing_guard(AppHandle& app, AudioState& a, std::uint64_t p) {
  {
    std::lock_guard lock(a.mu);
    // Does nothing when the turn ended normally or another clip has entered processing since, so a
    // late guard cannot reset someone else's turn.
    if (!a.is_processing || a.processing_generation != p) return;
    reset_processing_turn(a);
  }
  // The calls out are made after the lock is released, so code that needs the audio state can run
  // in them.
  flags::recording_in_progress.store(false);
  live_voice_port().abort_voice_turn(app, recording_text::kInterrupted);
  app.emit("processing-end", nullptr);
}

void voice_turn_task(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t p, VoiceTurnRequest clip) {
  // The guard is made now so that a task dropped before it runs still closes the turn.
  auto guard = std::make_shared<ProcessingGuard>(app, audio, p);
  auto req = std::make_shared<VoiceTurnRequest>(std::move(clip));
  // Exceptions stop inside the task, and each way out reaches the guard, which closes the turn if
  // the runner left it in processing.
  recording_timers()->run_blocking([&app, guard, req]() mutable {
    try {
      voice_turn_runner()(app, std::move(*req));
    } catch (const std::exception& e) {
      log_err(std::string("[hotkey] voice turn failed: ") + e.what());
    } catch (...) {
      log_err("[hotkey] voice turn failed");
    }
    // Gives up this closure's share as soon as the turn is over, not when the closure is
    // destroyed. The release runs when the last share goes.
    guard.reset();
  });
}

// ---- watchdogs and live feed ------------------------------------------------------------------------

namespace {
// Sends whatever was added since the last tick and plans the next one. It goes on while the
// utterance is active or a clip is processing, and the last tick still sends what it finds before
// it stops.
void live_feed_tick(AppHandle& app, std::shared_ptr<AudioState> audio) {
  bool done = false;
  {
    std::lock_guard lock(audio->mu);
    const auto t = now();
    const bool keep = audio->utterance_active || (audio->capture_end && t < *audio->capture_end);
    if (audio->samples.size() > audio->sent_samples) {
      // Copying, advancing the count and pushing share one lock, so no sample is sent twice and
      // `finish_recording` cannot push its tail ahead of this part.
      std::vector<float> part(audio->samples.begin() + static_cast<std::ptrdiff_t>(audio->sent_samples),
                              audio->samples.end());
      audio->sent_samples = audio->samples.size();
      if (auto push = live_voice_port().push_live_pcm) push(std::move(part));
    }
    done = !keep && !audio->is_processing;
  }
  if (done) return;
  recording_timers()->after(recording_durations().live_feed_interval,
                            [&app, audio] { live_feed_tick(app, audio); });
}

void hold_watchdog_tick(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                        std::uint64_t g);

void hold_watchdog_again(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                         std::uint64_t g) {
  recording_timers()->after(recording_durations().hold_poll,
                            [&app, audio, chord, mode, g] { hold_watchdog_tick(app, audio, chord, mode, g); });
}

// Checks run from the most decisive to the least: turn over, microphone error, maximum length,
// then the keys. The first two outcomes after the turn check force a release even during the grace
// period, which shields only the key test.
void hold_watchdog_tick(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                        std::uint64_t g) {
  const auto d = recording_durations();
  bool still = false, early = false;
  {
    std::lock_guard lock(audio->mu);
    // A release raises the generation, so the watchdog ends by itself at its next tick without
    // being cancelled.
    still = audio->generation == g && audio->utterance_active && !audio->is_processing && !audio->capture_end;
    early = !audio->pressed_at || now() - *audio->pressed_at < d.chord_grace;
  }
  if (!still) return;
  if (flags::mic_stream_error.load()) {
    log_err("[hotkey] mic dropped mid-recording — processing audio so far");
    post_forced_release(app, audio, chord, mode);
    return;
  }
  bool reached = false;
  {
    std::lock_guard lock(audio->mu);
    reached = audio->pressed_at && now() - *audio->pressed_at >= d.max_recording;
  }
  if (reached) {
    log_err("[hotkey] hold watchdog max duration — forcing release");
    post_forced_release(app, audio, chord, mode);
    return;
  }
  // Right after the press the key state may not show the chord yet, so it is not judged until the
  // grace time has passed. A missing press time counts as early too.
  if (early) return hold_watchdog_again(app, audio, chord, mode, g);
  bool ptt = false;
  {
    std::lock_guard lock(audio->mu);
    ptt = audio->push_to_talk;
  }
  if (hotkey_is_held(chord)) return hold_watchdog_again(app, audio, chord, mode, g);
  if (ptt) {
    // Seen up once: confirm one poll later before taking it for a lost release.
    recording_timers()->after(d.hold_poll, [&app, audio, chord, mode, g] {
      bool up = false;
      {
        std::lock_guard lock(audio->mu);
        up = audio->generation == g && audio->utterance_active && !audio->is_processing && !audio->capture_end &&
             !hotkey_is_held(chord);
      }
      // If the chord reads as down again, the first reading was a glitch and the watch goes on.
      if (up) return post_forced_release(app, audio, chord, mode);
      hold_watchdog_again(app, audio, chord, mode, g);
    });
    return;
  }
  {
    std::lock_guard lock(audio->mu);
    // In toggle mode the keys being up is normal. Noting it here stands in for a release event
    // that did not arrive, so the next press can still end the recording.
    if (audio->generation == g && audio->utterance_active && !audio->push_to_talk) audio->release_seen = true;
  }
  hold_watchdog_again(app, audio, chord, mode, g);
}
}  // namespace

// Takes the audio lock to read the rate, so the caller must not hold it.
void spawn_live_audio_feed(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyMode mode,
                           std::uint64_t stream_generation) {
  std::uint32_t rate = 1;
  {
    std::lock_guard lock(audio->mu);
    rate = std::max<std::uint32_t>(audio->stream_rate, 1);
  }
  // The start may wait many seconds for the session (offline, up to its connect and readiness limits): it
  // runs on the async runtime and the feed begins when it reports an open stream.
  auto start = live_voice_port().start_live_voice_stream;
  if (!start) return;
  start(app, live_route(mode), rate, stream_generation, [&app, audio](bool opened) {
    // Without an open stream no feed runs. The samples stay in the audio state, and the turn later
    // receives the whole clip from there.
    if (!opened) return;
    recording_timers()->after(recording_durations().live_feed_interval, [&app, audio] { live_feed_tick(app, audio); });
  });
}

void spawn_hold_watchdog(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                         std::uint64_t generation) {
  hold_watchdog_again(app, std::move(audio), chord, mode, generation);
}

// Looks once, shortly after the press, for a chord that is already up although no release was
// accepted, which the hold watchdog would notice only after its grace time. Any release accepted
// before the delay ends makes this do nothing.
void ptt_release_check(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t g, HotkeyChord chord,
                       HotkeyMode mode) {
  recording_timers()->after(recording_durations().ptt_check_delay, [&app, audio, g, chord, mode] {
    bool waiting = false;
    {
      std::lock_guard lock(audio->mu);
      waiting = audio->generation == g && audio->utterance_active && audio->push_to_talk && !audio->is_processing &&
                !audio->capture_end && !audio->released_at;
    }
    if (waiting && !hotkey_is_held(chord)) post_forced_release(app, audio, chord, mode);
  });
}

// Bound to the processing number of one clip: if that clip has finished, or another is in
// processing when the limit expires, nothing is touched.
void processing_watchdog(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t p) {
  recording_timers()->after(recording_durations().processing_limit, [&app, audio, p] {
    app.run_on_main([&app, audio, p] {
      std::lock_guard lock(audio->mu);
      if (!audio->is_processing || audio->processing_generation != p) return;
      live_voice_port().abort_voice_turn(app, recording_text::kTimedOut);
      log_err(fmt::format("[hotkey] processing safety watchdog — resetting stuck voice pipeline (gen={})", p));
      reset_processing_turn(*audio);
      app.emit("processing-end", nullptr);
    });
  });
}

// ---- the installed handler --------------------------------------------------------------------------

RecordingHotkeyHandler::RecordingHotkeyHandler(std::shared_ptr<VoiceHotkeyHandler> previous)
    : previous_(std::move(previous)) {}

// The qualified name is needed because this member hides the free function of the same name.
void RecordingHotkeyHandler::on_voice_hotkey_event(AppHandle& app, const VoiceHotkeyBinding& binding,
                                                   ShortcutState state) {
  talvenor::on_voice_hotkey_event(binding, app, state);
}

// Re-paste has no recording of its own, so it acts on the press and ignores the release. Sign-in
// is tested before the server state here, so a signed-out user is asked to sign in even while the
// server is down.
void RecordingHotkeyHandler::on_repaste_hotkey_event(AppHandle& app, ShortcutState state) {
  if (state != ShortcutState::Pressed) return;
  {
    auto capture = app.state<HotkeyCaptureState>();
    if (capture ? capture->active.load() : flags::hotkey_capture_active.load()) return;
  }
  // The earlier handler is called before the gates, so it also hears of presses that are refused
  // below, but not of those made while a hotkey is being captured.
  if (previous_) previous_->on_repaste_hotkey_event(app, state);
  if (flags::update_ui_locked.load() || flags::update_flow_active.load()) return;
  if (flags::tutorial_hotkeys_locked.load() || (flags::tutorial_hotkey_slots.load() & kRepasteSlotBit) == 0) {
    emit_action_error(app, recording_text::kTutorialLocked);
    return;
  }
  bool signed_in = false;
  if (auto st = app.state<AppState>()) signed_in = st->is_authenticated.load();
  if (!signed_in) {
    emit_action_error(app, recording_text::kSignIn);
    return;
  }
  if (flags::server_down.load()) {
    emit_action_error(app, recording_text::kServerDown);
    return;
  }
  // A failing re-paste is logged here and does not reach the code that delivered the hotkey event.
  try {
    if (auto repaste = turn_context_port().repaste_last_interaction) {
      repaste(app);
    } else {
      emit_action_error(app, "Nothing to repaste or review.");
    }
  } catch (const std::exception& e) {
    log_err(fmt::format("[REPASTE] failed: {}", e.what()));
  }
}

// Without the qualifier this would call itself without end.
void RecordingHotkeyHandler::cancel_pending_assistant_typing() { talvenor::cancel_pending_assistant_typing(); }

void install_recording() {
  auto previous = voice_hotkey_handler();
  // The check makes a second install harmless: wrapping the handler in another of its kind would
  // run the re-paste once for each layer.
  if (!std::dynamic_pointer_cast<RecordingHotkeyHandler>(previous))
    set_voice_hotkey_handler(std::make_shared<RecordingHotkeyHandler>(std::move(previous)));
  install_neighbour(Neighbour::AbortVoiceActivity, [](AppHandle& app) { abort_voice_activity(app); });
  install_neighbour(Neighbour::CancelPendingAssistantTyping,
                    [](AppHandle&) { talvenor::cancel_pending_assistant_typing(); });
}

}  // namespace talvenor
