#pragma once
// A voice turn from the chord's press to an evaluated clip: the press gates, latched and push-to-talk
// recording, the release with its tap rejection and key-up wait, the clip evaluation, the voice turn task
// with its guard, and the watchdogs and live feed that accompany a recording.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/hotkey_registration.h"
#include "capture/hotkeys.h"
#include "capture/voice_turn_port.h"

namespace talvenor {

// Every wait and limit of a recording. The defaults are the product's values; tests shorten them.
struct RecordingDurations {
  std::chrono::milliseconds tap_limit{200};           // a push-to-talk hold shorter than this is a tap
  std::chrono::milliseconds key_up_poll{50};          // key-up wait after a release
  std::chrono::milliseconds key_up_limit{250};
  std::chrono::milliseconds live_feed_interval{200};
  std::chrono::milliseconds hold_poll{60};            // hold watchdog
  std::chrono::milliseconds chord_grace{300};         // no chord tests this soon after the press
  std::chrono::milliseconds ptt_check_delay{300};
  std::chrono::milliseconds max_recording{1'200'000};
  std::chrono::milliseconds processing_limit{70'000};
};
RecordingDurations recording_durations();
void set_recording_durations(const RecordingDurations& d);

// Clip thresholds.
inline constexpr float kMinClipSeconds = 1.5f;
inline constexpr float kNoAudioSeconds = 0.05f;
inline constexpr std::int64_t kNoAudioHeldMs = 1500;
inline constexpr float kSilencePeak = 0.0045f;
inline constexpr float kSilenceRms = 0.0009f;

// The user's messages of a recording.
namespace recording_text {
inline constexpr const char* kTutorialLocked = "Let's find your footing first with Talvenor before we try this, yeah?";
inline constexpr const char* kServerDown = "We're unable to process your request at this time.";
inline constexpr const char* kSignIn = "Please sign in to use this feature";
inline constexpr const char* kNoMicSelected =
    "No microphone selected. Choose one in Settings → General → Microphone.";
inline constexpr const char* kMicUnavailable =
    "Your microphone isn't available. Check that it's connected and not in use by another app.";
inline constexpr const char* kTap = "Hold your hotkey shortcut to record instead of tapping it.";
inline constexpr const char* kNoAudio = "No audio was captured — check your microphone in Settings → General.";
inline constexpr const char* kTooShort = "No speech was heard. Please retry.";
inline constexpr const char* kSilent = "No speech was recorded. Please retry while speaking more clearly.";
inline constexpr const char* kInterrupted = "Voice processing interrupted. Please try again.";
inline constexpr const char* kTimedOut = "Voice processing timed out. Please try again.";
}  // namespace recording_text

// The clock and the timers of the recording's deferred steps. The product's run on the async runtime
// (timers) and the blocking pool; tests install a manual one.
struct RecordingTimers {
  virtual ~RecordingTimers() = default;
  virtual AudioState::Clock::time_point now() = 0;
  // Runs `fn` on a worker once `delay` has passed (zero: at the next pass through the timers).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs `fn` on a thread that may block. Dropping `fn` unrun must be safe.
  virtual void run_blocking(std::function<void()> fn) = 0;
};
// Empty restores the runtime's timers.
void set_recording_timers(std::shared_ptr<RecordingTimers> timers);
std::shared_ptr<RecordingTimers> recording_timers();

// What a press reads of other subsystems; each defaults to the real one (tests replace them).
struct RecordingHooks {
  std::function<std::string()> foreground_app_identity;
  std::function<bool(AppHandle&)> is_enhanced_processor;
  std::function<void(AppHandle&)> warm_up_ai_ws;
};
void set_recording_hooks(RecordingHooks hooks);  // empty members: the real ones

// The press and release handler of a voice chord. Main thread.
void on_voice_hotkey_event(const VoiceHotkeyBinding& binding, AppHandle& app, ShortcutState state);

// Cancels the live stream, emits "recording-aborted" (null), then "action-error" {text}.
void abort_recording_with_message(AppHandle& app, const std::string& text);
// Gives up an assistant reply waiting to be typed.
void cancel_pending_assistant_typing();

// Release handling. Main thread; acts on the current recording.
void handle_record_release(AppHandle& app, const std::shared_ptr<AudioState>& audio, const HotkeyChord& chord,
                           HotkeyMode mode);
// Announces the release once per recording ("recording-released", "processing-start"). Lock held.
void emit_recording_released(AppHandle& app, AudioState& locked);
void await_chord_up(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                    std::uint64_t generation);
void schedule_finish_recording(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyMode mode,
                               std::uint64_t generation);
void deferred_finish(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t generation, HotkeyMode mode);
// Evaluates the recording. Main thread, called with the lock held; the level scan of an accepted-length
// clip runs off the main thread and the evaluation resumes on it.
void finish_recording(AppHandle& app, AudioState& locked, const std::shared_ptr<AudioState>& audio, HotkeyMode mode);

// Peak (NaN ignored) and RMS of a clip.
struct ClipLevel {
  float peak = 0.0f;
  float rms = 0.0f;
};
ClipLevel measure_clip(const std::vector<float>& samples);
inline bool is_silent(const ClipLevel& l) { return l.peak <= kSilencePeak && l.rms <= kSilenceRms; }

// Closes a turn that is still processing clip P when dropped (the voice interaction stopped early).
class ProcessingGuard {
 public:
  ProcessingGuard(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t processing_generation);
  ~ProcessingGuard();
  ProcessingGuard(const ProcessingGuard&) = delete;
  ProcessingGuard& operator=(const ProcessingGuard&) = delete;

 private:
  AppHandle& app_;
  std::shared_ptr<AudioState> audio_;
  std::uint64_t generation_;
};
void release_processing_guard(AppHandle& app, AudioState& audio, std::uint64_t processing_generation);
// Hands the clip to the voice interaction under a ProcessingGuard.
void voice_turn_task(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t processing_generation,
                     VoiceTurnRequest clip);

// The tasks that accompany a recording.
// `stream_generation`: the live stream's generation at the press (a start for a recording given up since
// opens no stream).
void spawn_live_audio_feed(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyMode mode,
                           std::uint64_t stream_generation);
void spawn_hold_watchdog(AppHandle& app, std::shared_ptr<AudioState> audio, HotkeyChord chord, HotkeyMode mode,
                         std::uint64_t generation);
void ptt_release_check(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t generation,
                       HotkeyChord chord, HotkeyMode mode);
void processing_watchdog(AppHandle& app, std::shared_ptr<AudioState> audio, std::uint64_t processing_generation);
// Live stream route of a mode: "auto", "assistant", "dictation".
const char* live_route(HotkeyMode mode);

// The most samples a recording keeps: the 1200 s limit plus the pre-roll.
std::size_t max_recording_samples(std::uint32_t rate);

// The recording's hotkey handler (re-paste events go to the handler it replaced).
class RecordingHotkeyHandler : public VoiceHotkeyHandler {
 public:
  explicit RecordingHotkeyHandler(std::shared_ptr<VoiceHotkeyHandler> previous);
  void on_voice_hotkey_event(AppHandle& app, const VoiceHotkeyBinding& binding, ShortcutState state) override;
  void on_repaste_hotkey_event(AppHandle& app, ShortcutState state) override;
  void cancel_pending_assistant_typing() override;

 private:
  std::shared_ptr<VoiceHotkeyHandler> previous_;
};
// Installs the handler above and the account-change steps of the recording. Before the shell starts.
void install_recording();

}  // namespace talvenor
