#pragma once
// The per-user data directory and its whole-file JSON stores.
#include <filesystem>
#include <functional>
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

// Load: null for a missing or blank file. `user_id` must be non-blank ("user id required"). Reads the disk
// at once: for readers off the main loop.
Result<json> load_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file);

// The commands' reads and writes go through the file writer (settings/file_writer.h): they are done in the
// order asked, and `done` runs on the writer's thread once the work is done (at once, on the calling thread,
// when the user's folder cannot be resolved). The folder is resolved at the call (a blank id falls back to
// the active user for saves and clears).
using LoadDone = std::function<void(Result<json>)>;
using WriteDone = std::function<void(const Result<void>&)>;
// The load, queued behind the writes asked before it.
void queue_load_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file, LoadDone done);
// Whole-file replacement; `done` gets the outcome once the file is on disk.
void queue_save_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file, json value,
                          WriteDone done);
void queue_clear_local_user_data(AppHandle& app, std::optional<std::string_view> user_id, WriteDone done);
void queue_clear_history_log(AppHandle& app, std::optional<std::string_view> user_id, WriteDone done);

Result<json> load_local_backup(AppHandle& app, std::string_view user_id);

bool has_local_backup();
bool has_local_data();
// Appends one line for the active user, after the writes asked before it.
void append_history_log(AppHandle& app, std::string_view entry);

// Adds a prompt entry to the active user's local backup (unless one with its id is there), in the writer's
// order with the page's saves of the backup, so neither loses the other's write. Errors are ignored.
void store_prompt_entry(AppHandle& app, const json& entry);

}  // namespace talvenor
