#pragma once
// The dictation tone chosen for the target application: e-mail, messaging or any other work application,
// each with the user's tone ("Informal", "Casual" or "Formal").
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foreground.h"

namespace talvenor {

// "Casual".
std::string default_tone();

// The normalised tone stored under `key` ("email", "messaging", "workApps") of the user's tones, or none when
// that key holds no string.
std::optional<std::string> tone_value(const nlohmann::json& tones, std::string_view key);

// The tone for an application identity ("<application> | <window title>"); tones absent: "Casual".
std::string tone_for_app(const std::optional<nlohmann::json>& tones, std::string_view identity);

// The identity of the foreground application: "<application> | <title>", the application alone when the
// title is empty, "unknown" without information, "Talvenor (work app) | ..." for the program's own window.
std::string foreground_identity_text(ForegroundSource& source);

// The `formal` flag for the application in the foreground now: false only when its tone is "Informal".
bool app_tone_for_foreground(ForegroundSource& source, const std::optional<nlohmann::json>& tones);

}  // namespace talvenor
