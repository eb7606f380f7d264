#pragma once
// The native side's picture of who is signed in, pushed by the front end.
#include <string>
#include <string_view>

#include "settings/app_state.h"

namespace talvenor {

struct AppHandle;

void update_jwt(AppState& state, const std::string& token);
void update_auth_status(AppState& state, bool status);
void update_dictionary(AppState& state, const std::string& hint);
// Stores the trimmed id; on a change of user runs every per-user reset in its fixed order. Returns
// whether the user changed.
bool update_active_user(AppHandle& app, AppState& state, std::string_view user_id);

// Copies; the empty text when none is held (or AppState is not registered).
std::string current_access_token(AppHandle& app);
std::string current_dictionary_hint(AppHandle& app);
std::string current_active_user_id(AppHandle& app);

}  // namespace talvenor
