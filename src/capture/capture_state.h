#pragma once
// The shared state objects of the hotkey and audio-capture subsystem that start-up creates.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core_state.h"
#include "lib/channel.h"
#include "platform/key_codes.h"

namespace talvenor {

inline constexpr std::uint32_t kDefaultSampleRate = 32000;

// Key space and modifier flags of a chord (kModShift, kModControl, kModAlt, kModSuper).
inline constexpr KeyCode kKeySpace = KeyCode::Space;

// One hotkey chord: exactly one modifier flag and one main key, with the identity the shortcut service
// derives from the two. Build chords with `make_chord` so the id always follows.
struct HotkeyChord {
  std::uint32_t modifiers = 0;
  KeyCode key = KeyCode::Space;
  std::uint32_t id = shortcut_id(0, KeyCode::Space);
  bool operator==(const HotkeyChord&) const = default;
};
inline HotkeyChord make_chord(std::uint32_t modifiers, KeyCode key) {
  return HotkeyChord{modifiers, key, shortcut_id(modifiers, key)};
}

// The current voice turn, behind one lock. The capture subsystem owns its fields and rules.
struct AudioState {
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu;
  std::vector<float> samples;         // mono samples of the recording at `stream_rate`
  std::deque<float> preroll;          // the last 0.8 s before a press
  std::uint32_t stream_rate = kDefaultSampleRate;  // rate of the open input stream (32000 until one opens)
  std::uint64_t generation = 0;       // raised at every press; deferred steps carry it
  bool utterance_active = false;
  bool is_processing = false;
  bool level_scan = false;     // with `is_processing`: the clip's level is being measured, not yet accepted
  bool push_to_talk = false;   // the recording ends when its chord is released
  bool release_seen = false;   // latched mode: the running recording's chord went up
  bool recording_live = false;        // samples are being taken into `samples`
  bool release_announced = false;     // the release of this turn was already announced
  std::optional<std::chrono::steady_clock::time_point> capture_end;
  std::optional<std::chrono::steady_clock::time_point> released_at;

  // The turn's context and instants.
  std::string app_context;                        // foreground application at the press
  std::optional<std::string> dictation_context;   // text of the focused text box
  std::optional<std::string> selected_text;       // the selection (assistant turns)
  std::optional<Clock::time_point> pressed_at;
  std::uint64_t processing_generation = 0;
  std::size_t sent_samples = 0;                   // leading samples already sent live
  std::optional<HotkeyChord> turn_hotkey;         // the chord of the current (or last) recording

  // The level meter (runs only while `recording_live` is set).
  float level_peak = 0.0f;
  std::array<float, 5> band_peaks{};
  std::optional<Clock::time_point> last_level_emit;
};

namespace flags {
// Set by the input stream's error callback; cleared at each recording start.
inline std::atomic<bool> mic_stream_error{false};

}  // namespace flags

// The activation chord (Ctrl+Space) and its two flags; nothing sets either flag, so the chord counts in
// the conflict check only when enabled and is never registered.
struct HotkeyState {
  mutable std::mutex mu;
  std::optional<HotkeyChord> chord;
  bool enabled = false;
  bool registered = false;
};
struct AssistantHotkeyState {
  mutable std::mutex mu;
  std::optional<HotkeyChord> chord;
};
struct DictationHotkeyState {
  mutable std::mutex mu;
  std::optional<HotkeyChord> chord;
};
struct RepasteHotkeyState {
  mutable std::mutex mu;
  std::optional<HotkeyChord> chord;
};
struct HotkeyCaptureState {
  std::atomic<bool> active{false};
};

// True while an input stream is open.
struct MicStreamState {
  std::atomic<bool> open{false};
};
// The sending end, registered for commands.
struct MicDeviceSender {
  std::shared_ptr<MicDeviceChannel> channel;
  bool send(MicDeviceRequest r) const { return channel && channel->send(std::move(r)); }
};

}  // namespace talvenor
