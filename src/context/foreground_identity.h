#pragma once
// The identity of the application in the foreground, as the voice turn sends it and the tone rules read it.
#include <optional>
#include <string>

#include "platform/foreground.h"

namespace talvenor {

// "unknown", "<app>", "<app> | <title>", or "Talvenor (work app) | <title or app>" for our own window.
std::string foreground_app_identity();
// The same for a window that has already been read (none: no window or the read failed).
std::string app_identity_of(const std::optional<ForegroundWindow>& window);

}  // namespace talvenor
