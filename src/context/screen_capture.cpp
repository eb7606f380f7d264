/*
 * Turns a picture of the primary screen into Base64 text of a JPEG. The captured pixels are
 * checked, scaled down to the long-side limit, compressed and then encoded, and a failed capture,
 * resize or compression yields none. inspect_screen_capture puts a processor check in front of
 * this path. No state is kept between calls.
 */
#include "context/screen_capture.h"

#include <openssl/evp.h>

#include <cmath>
#include <vector>

#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include "lib/log.h"
#include "settings/user_settings.h"

namespace talvenor {

std::pair<int, int> screen_target_size(int width, int height) {
  // Small images keep their size; nothing is enlarged.
  if (width <= kScreenLongSideLimit && height <= kScreenLongSideLimit) return {width, height};
  const bool wide = width >= height;
  const int long_side = wide ? width : height;
  const int short_side = wide ? height : width;
  const float scaled = static_cast<float>(short_side) * static_cast<float>(kScreenLongSideLimit) /
                       static_cast<float>(long_side);
  // The lower bound keeps a very thin image from rounding to zero pixels. If the limit were 1000,
  // 2000 x 500 would become 1000 x 250, while 5000 x 2 would give 0.4 and be raised to 1.
  const int rounded = std::max(1, static_cast<int>(std::round(scaled)));  // halves away from zero
  return wide ? std::pair{kScreenLongSideLimit, rounded} : std::pair{rounded, kScreenLongSideLimit};
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a
  // terminating zero. Four bytes need 4 * 2 + 1 = 9; the returned length is 8, and the resize
  // drops the extra byte.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> screen_image_jpeg(const RgbImage& image) {
  // Requires tightly packed rows of 3 bytes per pixel, so 1920 x 1080 needs 6,220,800 bytes.
  // Widening to size_t before multiplying avoids int overflow.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 3)
    return std::nullopt;
  const auto [w, h] = screen_target_size(image.width, image.height);
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(w) * h * 3);
  // The resampling runs also when the size stays the same.
  if (!stbir_resize(image.pixels.data(), image.width, image.height, image.width * 3, scaled.data(), w, h, w * 3,
                    STBIR_TYPE_UINT8, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                    STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
    return std::nullopt;
  std::string jpeg;
  // The writer hands over the JPEG in pieces, so the callback has to append to the string instead
  // of assigning.
  const int ok = stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &jpeg, w, h, 3, scaled.data(), kScreenJpegQuality);
  if (!ok || jpeg.empty()) return std::nullopt;
  return jpeg;
}

std::optional<std::string> capture_screen_jpeg_base64() {
  auto source = installed_screen_source();
  if (!source) return std::nullopt;
  auto image = source->capture_primary();
  if (!image) return std::nullopt;
  auto jpeg = screen_image_jpeg(*image);
  if (!jpeg) return std::nullopt;
  return encode_base64({reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()});
}

std::optional<std::string> inspect_screen_capture(AppHandle& app) {
  // Checked before the capture, so a blocked request does not read the screen.
  if (!is_enhanced_processor(app)) {
    log_out("[CTX] inspect_screen blocked — Enhanced processor required");
    return std::nullopt;
  }
  return capture_screen_jpeg_base64();
}

}  // namespace talvenor
