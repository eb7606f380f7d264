#pragma once
#include <memory>

#include "platform/screen.h"

namespace talvenor {
// The primary monitor (XRandR's primary output, else the monitor at 0,0, else the whole root window) read
// with XGetImage on an X connection of its own, opened per capture.
std::shared_ptr<ScreenSource> make_x11_screen_source();
}  // namespace talvenor
