#pragma once
// The shared state objects of the hotkey and audio-capture subsystem that start-up creates.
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
  mutable std::mutex mu;
  std::vector<float> samples;         // mono samples of the recording at `stream_rate`
  std::deque<float> preroll;          // the last 0.8 s before a press
  std::uint32_t stream_rate = kDefaultSampleRate;
  std::uint64_t generation = 0;       // raised at every press; deferred steps carry it
  bool utterance_active = false;
  bool is_processing = false;
  bool push_to_talk = false;   // the recording ends when its chord is released
  bool release_seen = false;   // latched mode: the running recording's chord went up
};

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
