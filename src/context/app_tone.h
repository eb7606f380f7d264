#pragma once
// The dictation tone of the application in the foreground (the rule itself is text/tone.h).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foreground.h"
#include "text/tone.h"

namespace talvenor {

// The identity of the foreground application as the rest of the program names it (`app_identity_of`: the
// window class, else the program's name, then " | " and the title).
std::string foreground_identity_text(ForegroundSource& source);

// The `formal` flag for the application in the foreground now: false only when its tone is "Informal".
bool app_tone_for_foreground(ForegroundSource& source, const std::optional<nlohmann::json>& tones);

// The same with the tones the formatting reads now (the user's settings).
bool app_tone_for_foreground(ForegroundSource& source);

}  // namespace talvenor
