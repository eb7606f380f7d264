#pragma once
#include "lib/numeric.h"
// The main window's chrome: an inner size of at least 864 x 540 logical pixels at a width:height ratio
// of 1.6 (given to the window system as size hints), the physical minimum kept in step with the scale,
// and the way back from full screen to a decorated window.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/app.h"

namespace talvenor {

inline constexpr double kMainAspect = 1.6;
inline constexpr int kMainMinWidth = 864;   // logical pixels
inline constexpr int kMainMinHeight = 540;  // logical pixels
inline constexpr int kDefaultFrameWidth = 16;
inline constexpr int kDefaultFrameHeight = 39;

// The window's measured values, physical pixels; 0 until first set.
struct MainWindowMetrics {
  std::atomic<std::int64_t> min_client_width{0}, min_client_height{0};
  std::atomic<std::int64_t> frame_width{0}, frame_height{0};
};
MainWindowMetrics& main_window_metrics();

// The edge being dragged, numbered as the system numbers them.
enum class SizingEdge : int {
  Left = 1, Right = 2, Top = 3, TopLeft = 4, TopRight = 5, Bottom = 6, BottomLeft = 7, BottomRight = 8
};
struct SizingRect {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const SizingRect&) const = default;
};

// Round half away from zero into the 32-bit range; NaN gives 0.
std::int64_t round_to_i64(double v);

// Corrects a proposed outer rectangle while the user drags `edge`: the client area keeps the 1.6 ratio
// and the minimum, the edges opposite the dragged one stay. `edge` outside 1..8 leaves it alone.
// Frame values that are not positive stand in as 16 and 39.
SizingRect size_main_window(int edge, SizingRect proposed, std::int64_t min_width, std::int64_t min_height,
                            std::int64_t frame_width, std::int64_t frame_height);

// The initial size of the main window is its logical 864 x 540 times this factor: the largest quarter
// step (at least 1) at which the window takes at most three quarters of the work area's width and four
// fifths of its height (logical pixels), as a desktop's display scaling would enlarge it; 1920 x 1080
// gives 1.5. A larger text scaling of the desktop (1.75 for text at 175 %) wins, as far as the window
// and room for its frame still fit the work area; the factor is never below 1.
double initial_main_window_factor(int work_width, int work_height, double text_scale = 1.0);

// Sizes the window by the factor above for the monitor it is on and centres it in the work area.
void apply_initial_main_window_size(Window& main);

// Gives the window its minimum and ratio and takes its first measurements; sizes it by the factor
// above for the monitor it is on and centres it in that monitor's work area.
void install_main_window_chrome(Window& main);

// The main window is built hidden and shown once its page has drawn its first screen (or after
// `fallback` when the page never says so); later calls do nothing.
void reveal_main_window_once(AppHandle& app);
void schedule_main_window_reveal(AppHandle& app, std::chrono::milliseconds fallback = std::chrono::milliseconds(4000));
bool main_window_revealed();
// Stores the physical minimum for the window's scale and its frame size.
void update_main_window_min_size(Window& main);
// Leaves full screen (then maximizes) and turns decorations back on.
void restore_windowed_chrome(Window& main);

// The main window or, without one, the first window that is not the overlay; null when none.
Window* main_or_first_window(AppHandle& app);

}  // namespace talvenor
