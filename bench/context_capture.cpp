// Context capture speed: the caret-line read and the selection read of a GTK window through the
// accessibility bus (the bounds a press waits for them are 100 ms and 600 ms), and a capture of the primary
// screen scaled and encoded as Base64 JPEG. Run inside the test desktop at the screen size to measure:
//   tools/test-desktop.sh run --wm --screen 1920x1080x24 -- build-<dir>/bench_context_capture [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/ewmh_foreground.h"
#include "platform/linux/x11_screen.h"
#include "context/context_capture.h"
#include "context/screen_capture.h"

// Last: Xlib's macros clash with names in the headers above.
#include "../tests/desktop/voice_turn/context_target.h"

using namespace talvenor;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median = 0, p90 = 0, max = 0;
};

Stats stats(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.median = ms[ms.size() / 2];
  s.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  s.max = ms.back();
  return s;
}

// Times `fn` `rounds` times; false as soon as it gives the wrong answer.
bool measure(const char* name, int rounds, const std::function<bool()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    const bool ok = fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) {
      std::printf("%-44s WRONG ANSWER in round %d\n", name, i + 1);
      return false;
    }
  }
  const Stats s = stats(ms);
  std::printf("%-44s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%d rounds)\n", name, s.median, s.p90, s.max, rounds);
  return true;
}

// Polls until `fn` holds (the first reads of a new window wait for its accessibility bridge).
bool settle(const std::function<bool()>& fn) {
  for (int i = 0; i < 50; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display: run inside tools/test-desktop.sh run --wm\n");
    return 2;
  }
  install_foreground_source(make_ewmh_foreground_source());
  install_accessibility_source(make_atspi_accessibility_source());
  install_screen_source(make_x11_screen_source());

  const std::string script = TALVENOR_SOURCE_DIR "/tests/desktop/voice_turn/context_target.py";
  talvenor::testing::ContextTarget target(script, /*accessible=*/true, /*primary=*/true);
  if (!target.started() || !target.focus(d)) {
    std::fprintf(stderr, "the target window did not start or never got the input focus\n");
    return 1;
  }
  bool ok = true;

  // A one-line entry with a selection.
  const std::string line = "Please summarise this paragraph for me";
  if (target.set("entry", 0, 7, 38, line) != "ok") return 1;
  const SelectionCapture short_sel{"summarise this paragraph for me", std::string(kSourceSelection)};
  {
    // The first read of a window that was never read before (the process ids of the bus's applications
    // are not known yet, the window's accessible objects may not exist yet).
    const auto t0 = Clock::now();
    const auto first = capture_selected_text(kSelectionWordLimit);
    std::printf("%-44s %7.2f ms (%s)\n", "entry: first selection read", std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                first ? first->source.c_str() : "nothing");
  }
  if (!settle([&] { return capture_selected_text(kSelectionWordLimit) == short_sel; })) {
    std::fprintf(stderr, "the selection was never read through the accessibility bus\n");
    return 1;
  }
  ok &= measure("entry: caret line", rounds, [&] { return focused_textbox_text() == line; });
  ok &= measure("entry: selection", rounds, [&] { return capture_selected_text(kSelectionWordLimit) == short_sel; });

  // A text view of 200 lines (about 12,000 characters) with a selection across three of them.
  std::string text, escaped;
  for (int i = 0; i < 200; ++i) {
    const std::string l = "line " + std::to_string(i) + " of the long text view, with some words";
    text += l + (i < 199 ? "\n" : "");
    escaped += l + (i < 199 ? "\\n" : "");
  }
  const auto offset_of_line = [&](int n) {
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
    return static_cast<int>(pos);
  };
  const int sel_start = offset_of_line(100), sel_end = offset_of_line(103) - 1;
  if (target.set("view", 0, sel_start, sel_end, escaped) != "ok") return 1;
  std::string selected = text.substr(sel_start, sel_end - sel_start);
  std::replace(selected.begin(), selected.end(), '\n', ' ');
  const SelectionCapture long_sel{selected, std::string(kSourceSelection)};
  const std::string caret_line = "line 102 of the long text view, with some words";
  if (!settle([&] { return capture_selected_text(kSelectionWordLimit) == long_sel; })) {
    std::fprintf(stderr, "the text view's selection was never read\n");
    return 1;
  }
  ok &= measure("text view, 200 lines: caret line", rounds, [&] { return focused_textbox_text() == caret_line; });
  ok &= measure("text view, 200 lines: selection", rounds,
                [&] { return capture_selected_text(kSelectionWordLimit) == long_sel; });

  // The primary screen: the grab, the scaling and encoding, and the whole capture.
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  const auto [tw, th] = screen_target_size(sw, sh);
  std::printf("screen %dx%d -> %dx%d\n", sw, sh, tw, th);
  std::optional<RgbImage> image;
  ok &= measure("screen: grab", rounds, [&] {
    image = installed_screen_source()->capture_primary();
    return image && image->width > 0;
  });
  std::size_t jpeg_bytes = 0;
  ok &= measure("screen: scale and encode (JPEG)", rounds, [&] {
    auto jpeg = screen_image_jpeg(*image);
    jpeg_bytes = jpeg ? jpeg->size() : 0;
    return jpeg.has_value();
  });
  std::size_t b64_bytes = 0;
  ok &= measure("screen: grab, scale, encode, Base64", rounds, [&] {
    auto b64 = capture_screen_jpeg_base64();
    b64_bytes = b64 ? b64->size() : 0;
    return b64.has_value();
  });
  std::printf("JPEG %zu bytes, Base64 %zu characters\n", jpeg_bytes, b64_bytes);
  XCloseDisplay(d);
  return ok ? 0 : 1;
}
