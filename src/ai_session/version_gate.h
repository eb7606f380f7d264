#pragma once
// The backend's refusal of this version of the program, as the AI session meets it: an upgrade answered
// with 426 or "x-talvenor-upgrade-required: 1", or a refused voice request or key mint with the code
// "APP_VERSION_OUTDATED". Each one asks the windows for the mandatory update.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor {

struct AppHandle;

// What a voice turn refused for this reason fails with.
inline constexpr std::string_view kVersionOutdatedText =
    "This version of Talvenor is no longer supported; it will update itself shortly.";

// True for an HTTP reply that refuses this version: status 426, the header "x-talvenor-upgrade-required"
// set to "1", or a JSON body whose `code` is "APP_VERSION_OUTDATED" or whose `message` contains it.
bool reply_requires_update(int status, std::string_view upgrade_header, std::string_view body);
// True for a message of the session (an "error" or a failed mint) whose `code` is "APP_VERSION_OUTDATED"
// or whose `message` contains it.
bool message_requires_update(const nlohmann::json& message);
// Logs the refusal and emits "mandatory-update-required" to every window.
void report_update_required(AppHandle& app, std::string_view where);

}  // namespace talvenor
