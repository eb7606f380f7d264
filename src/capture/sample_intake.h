#pragma once
// Sample intake: every buffer of the open input stream passes through here on the capture thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/capture_state.h"
#include "core/core_state.h"
#include "platform/audio_input.h"

namespace talvenor {

// Converts one interleaved buffer of an accepted sample format (I16, I32, U16) to 32-bit float.
// F32 buffers are not converted (callers pass them on as they are); other formats give an empty list.
std::vector<float> convert_samples(const InputBuffer& buffer);
float convert_i16(std::int16_t x);
float convert_i32(std::int32_t x);
float convert_u16(std::uint16_t x);

// That channel's sample of every whole frame; non-finite samples become 0.
std::vector<float> pick_input_channel(std::span<const float> interleaved, std::uint16_t channels, std::uint16_t channel);
// The channel a multi-channel buffer is reduced to: channel 0 while it carries signal, else the loudest.
std::uint16_t choose_input_channel(std::span<const float> interleaved, std::uint16_t channels);
// The buffer reduced to one channel (mono input: a copy, non-finite samples as 0).
std::vector<float> mono_samples(std::span<const float> interleaved, std::uint16_t channels);
// Five peaks of consecutive chunks of `chunk` samples; NaN ignored, empty chunks 0.
std::array<float, 5> chunk_peaks(std::span<const float> samples, std::size_t chunk);
// Samples the pre-roll keeps at a rate: ceil(0.8 x rate).
std::size_t preroll_capacity(std::uint32_t rate);

inline constexpr std::chrono::milliseconds kMicLevelInterval{32};

// Feeds one buffer: pre-roll, capture into the recording, level meter and "mic-level".
void on_audio_samples(AudioState& audio, AppHandleSlot& slot, std::span<const float> interleaved,
                      std::uint16_t channels);
void on_audio_samples(AudioState& audio, AppHandleSlot& slot, std::span<const float> interleaved,
                      std::uint16_t channels, AudioState::Clock::time_point now);

}  // namespace talvenor
