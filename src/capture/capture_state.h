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

#include "lib/channel.h"

namespace talvenor {

inline constexpr std::uint32_t kDefaultSampleRate = 32000;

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

  // The turn's context and instants.
  std::string app_context;                        // foreground application at the press
  std::optional<std::string> dictation_context;   // text of the focused text box
  std::optional<std::string> selected_text;       // the selection (assistant turns)
  std::optional<Clock::time_point> pressed_at;
  std::optional<Clock::time_point> released_at;
  std::optional<Clock::time_point> capture_end;   // capture goes on while set and not yet reached
  std::uint64_t processing_generation = 0;
  std::size_t sent_samples = 0;                   // leading samples already sent live
  bool push_to_talk = false;
  bool release_seen = false;
  bool recording_live = false;                    // the level meter runs only while set
  bool release_announced = false;

  // The level meter.
  float level_peak = 0.0f;
  std::array<float, 5> band_peaks{};
  std::optional<Clock::time_point> last_level_emit;
};

namespace flags {
// Set by the input stream's error callback; cleared at each recording start.
inline std::atomic<bool> mic_stream_error{false};
}  // namespace flags

// Modifier flags of a chord.
inline constexpr std::uint32_t kModShift = 1u << 0;
inline constexpr std::uint32_t kModControl = 1u << 1;
inline constexpr std::uint32_t kModAlt = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;
// Keys are virtual-key codes.
inline constexpr std::uint32_t kKeySpace = 0x20;

// A hotkey chord as the global-shortcut service represents it: modifier flags and one key.
struct HotkeyChord {
  std::uint32_t modifiers = 0;
  std::uint32_t key = 0;
  bool operator==(const HotkeyChord&) const = default;
};

// The activation chord (Ctrl+Space) and its enabled flag (off at start).
struct HotkeyState {
  mutable std::mutex mu;
  std::optional<HotkeyChord> chord;
  bool enabled = false;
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

// The selected input device id (none: the default).
struct MicSelection {
  mutable std::mutex mu;
  std::optional<std::string> device_id;
};
// True while an input stream is open.
struct MicStreamState {
  std::atomic<bool> open{false};
};
// Requests to the microphone worker: a device id to open, none to close the stream.
using MicDeviceRequest = std::optional<std::string>;
using MicDeviceChannel = Channel<MicDeviceRequest>;
// The sending end, registered for commands.
struct MicDeviceSender {
  std::shared_ptr<MicDeviceChannel> channel;
  bool send(MicDeviceRequest r) const { return channel && channel->send(std::move(r)); }
};

}  // namespace talvenor
