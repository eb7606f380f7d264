#pragma once
// settings.json of each user, and the readers of the voice settings (cache first, then the file).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

Result<json> load_user_settings(AppHandle& app, std::optional<std::string_view> user_id);
// Queues the save on the file writer (settings/file_writer.h); `done` gets the outcome once the file is on
// disk and what it invalidates is cleared (at once, on the calling thread, for an id that is refused).
void queue_save_user_settings(AppHandle& app, json settings, std::optional<std::string_view> user_id,
                              std::function<void(const Result<void>&)> done);

std::optional<json> voice_settings_snapshot(AppHandle& app);
bool is_enhanced_processor(AppHandle& app);
bool index_recent_interactions_enabled(AppHandle& app);
bool cached_index_recent_interactions();
bool index_scratchpad_enabled(AppHandle& app);
bool auto_replace_keywords_enabled(AppHandle& app);
bool auto_dictation_formatting_enabled(AppHandle& app);
std::string read_speech_language(AppHandle& app);
std::optional<std::string> speech_language_setting(AppHandle& app);
std::string transcription_language(AppHandle& app);
void clear_transcription_language_cache();
std::pair<std::optional<json>, std::optional<std::string>> read_stored_tones(AppHandle& app);
std::pair<std::optional<json>, std::optional<std::string>> effective_tones(AppHandle& app);

}  // namespace talvenor
