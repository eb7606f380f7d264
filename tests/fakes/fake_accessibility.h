#pragma once
// Test doubles of the accessibility service (a scripted focused element) and of the screen.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility.h"
#include "platform/screen.h"

namespace talvenor::testing {

// The focused element as a test describes it; texts and offsets in characters, answered the way the real
// service answers (windows of text, secrets never read).
struct ScriptedElement {
  std::string role = "text";
  bool has_text = true;
  bool editable = true;
  bool secret = false;
  std::u32string text;
  int caret = 0;                                // -1: no caret
  std::optional<std::pair<int, int>> selection; // [start, end)
};

class FakeAccessibility : public AccessibilitySource {
 public:
  std::optional<FocusedElement> focused_element(const FocusedQuery& query) override;

  void set(std::optional<ScriptedElement> e) {
    std::lock_guard lock(mu);
    element = std::move(e);
  }
  int calls() {
    std::lock_guard lock(mu);
    return static_cast<int>(queries.size());
  }

  std::mutex mu;
  std::optional<ScriptedElement> element;  // none: nothing focused / the read fails
  std::chrono::milliseconds delay{0};      // a slow application
  std::vector<FocusedQuery> queries;
};

class FakeScreen : public ScreenSource {
 public:
  std::optional<RgbImage> capture_primary() override {
    std::lock_guard lock(mu);
    ++captures;
    return image;
  }
  // A solid image of the given size and colour.
  static RgbImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbImage img{w, h, {}};
    img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
      img.pixels[i] = r;
      img.pixels[i + 1] = g;
      img.pixels[i + 2] = b;
    }
    return img;
  }
  std::mutex mu;
  std::optional<RgbImage> image;
  int captures = 0;
};

}  // namespace talvenor::testing
