#pragma once
// Clip preparation for upload: silence margins, quiet-clip gain, 32 kHz, 16-bit mono WAV.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace talvenor {

struct AppHandle;

inline constexpr std::uint32_t kClipRate = 32000;
inline constexpr std::uint32_t kClipPaddingMs = 180;
inline constexpr float kClipTargetPeak = 0.97f;

void pad_with_silence(std::vector<float>& clip, std::uint32_t rate, std::uint32_t ms);
void normalize_quiet_clip(std::vector<float>& clip, float target);
std::vector<float> resample_to_32k(const std::vector<float>& clip, std::uint32_t rate);
Result<std::vector<std::uint8_t>> encode_wav(const std::vector<float>& clip, std::uint32_t rate);

// Writes the bytes as "last-recording.wav" in the local data directory's "recordings" folder (mode
// 0600, written whole); every failure is swallowed.
void save_last_recording(AppHandle& app, const std::vector<std::uint8_t>& wav);
// The same into a given local data directory; returns the file's path, or nothing on a failure.
std::optional<std::filesystem::path> save_last_recording_in(const std::filesystem::path& local_data_dir,
                                                            const std::vector<std::uint8_t>& wav);

}  // namespace talvenor
