#pragma once
#include <memory>

#include "platform/foreground.h"

namespace talvenor {
// The active window through EWMH (_NET_ACTIVE_WINDOW), on an X connection of its own opened on first use.
std::shared_ptr<ForegroundSource> make_ewmh_foreground_source();
}  // namespace talvenor
