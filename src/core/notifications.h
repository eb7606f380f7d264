#pragma once
// The application's identity on the desktop (its desktop entry, which also registers the deep-link
// scheme) and its notifications.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvenor {

// The application's desktop entry: name, icon-less launcher with the deep-link scheme as its MIME type.
std::string app_desktop_entry_text(const std::filesystem::path& exe);

// Writes $XDG_DATA_HOME/applications/talvenor.desktop, the identity notifications name. Failures are
// ignored.
void register_app_user_model_id();

// Registers every deep-link scheme of the compiled configuration for the current user: the desktop
// entry above and the default handler in $XDG_CONFIG_HOME/mimeapps.list.
Result<void> register_deep_link_schemes();
// The mimeapps.list text with `talvenor.desktop` as the default handler of the scheme.
std::string mimeapps_with_default(std::string_view text, std::string_view mime_type, std::string_view entry);

// Text with the characters special to notification markup (& < >) escaped.
std::string escape_notification_markup(std::string_view text);

// Shows a notification titled `title` with `body`, kept on screen until dismissed. Success, or the
// notification server's error text. Any thread but the main thread: it waits for the server's answer
// (never for the user).
Result<void> show_app_notification(const std::string& title, const std::string& body);

}  // namespace talvenor
