#pragma once
// Platform facility: a copy of the primary screen's pixels.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace talvenor {

// An RGB image, 8 bits per channel, rows from the top without padding (width * 3 bytes each).
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Callable from any thread.
struct ScreenSource {
  virtual ~ScreenSource() = default;
  // The primary monitor's pixels (no mouse cursor); none when the screen cannot be read.
  virtual std::optional<RgbImage> capture_primary() = 0;
};

// Wiring: the program installs the real source at start-up, tests install fakes.
void install_screen_source(std::shared_ptr<ScreenSource> source);
// The installed source, or null.
std::shared_ptr<ScreenSource> installed_screen_source();

}  // namespace talvenor
