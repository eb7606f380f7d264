#pragma once
// A snapshot of the primary screen as the Base64 text of a small JPEG, for the assistant's screen tool.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/screen.h"

namespace talvenor {

struct AppHandle;

inline constexpr int kScreenLongSideLimit = 896;
inline constexpr int kScreenJpegQuality = 62;

// The size a screen is scaled to: unchanged when neither side exceeds 896, otherwise the long side (the
// width when they are equal) becomes 896 and the short side short * 896 / long, rounded half away from zero
// in single precision, at least 1.
std::pair<int, int> screen_target_size(int width, int height);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Scales the image with a triangle filter to its target size and encodes it as JPEG (quality 62); none when
// the image is empty or the encoder fails.
std::optional<std::string> screen_image_jpeg(const RgbImage& image);

// The primary screen as Base64 JPEG; none on every failure. Logs nothing.
std::optional<std::string> capture_screen_jpeg_base64();

// The same, but only with the "Enhanced" processor; otherwise logs the blocked line and gives none.
std::optional<std::string> inspect_screen_capture(AppHandle& app);

}  // namespace talvenor
