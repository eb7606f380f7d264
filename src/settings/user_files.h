#pragma once
// The per-user data directory and its whole-file JSON stores.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kQuorStateFile = "quor_state.json";
inline constexpr const char* kLocalBackupFile = "quor_backup.json";
inline constexpr const char* kTimersStateFile = "timers_state.json";
inline constexpr const char* kHistoryLogFile = "history.log";
// The four data files, in their fixed order.
inline constexpr const char* kUserDataFiles[] = {kLocalBackupFile, kQuorStateFile, kSettingsFile, kTimersStateFile};

// Keeps ASCII letters, digits and "-".
std::string sanitize_user_id(std::string_view id);

// `users/<sanitised id>` in the application data directory; a blank or absent id means the active user.
Result<std::filesystem::path> user_data_dir(AppHandle& app, std::optional<std::string_view> user_id);

// Load: null for a missing or blank file. `user_id` must be non-blank ("user id required").
Result<json> load_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file);
// Save: whole-file replacement; a blank id falls back to the active user.
Result<void> save_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file,
                            const json& value);

Result<json> load_local_backup(AppHandle& app, std::string_view user_id);
Result<void> save_local_backup(AppHandle& app, std::string_view user_id, const json& record);

bool has_local_backup();
bool has_local_data();
Result<void> clear_local_user_data(AppHandle& app, std::optional<std::string_view> user_id);
Result<void> clear_history_log(AppHandle& app, std::optional<std::string_view> user_id);
void append_history_log(AppHandle& app, std::string_view entry);

// Adds a prompt entry to the active user's local backup (unless one with its id is there) under the same
// per-user lock as save_local_backup, so neither loses the other's write. Errors are ignored.
void store_prompt_entry(AppHandle& app, const json& entry);

}  // namespace talvenor
