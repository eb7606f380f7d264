#pragma once
// Prompt entries of finished turns (today's prompts of the local backup, "new-prompt-entry") and the recent
// assistant prompts that the next voice request carries.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// Taken and raised by one for every entry built here; never reset.
inline std::atomic<std::uint64_t> prompt_entry_counter{0};

json build_client_prompt_entry(std::string_view prompt_text, std::string_view mode,
                               const std::optional<std::string>& ai_output, float duration_secs);
std::optional<std::string> prompt_ai_output(const json& reply);
// The text an assistant reply shows (possibly empty).
std::string resolve_display_message(const json& reply, std::string_view message);

// The prompt entry step of the reply handling: builds or takes the entry, stores it, emits it and feeds the
// turn history (assistant turns, when recent interactions are indexed).
void record_prompt_entry(AppHandle& app, const json& reply, std::string_view mode, float duration_secs);

// Up to three entries of the list that are not dictation entries and have a text.
json pick_recent_assistant_entries(const json& list);
// The compact JSON text of the picked entries, or none.
std::optional<std::string> recent_assistant_prompts(AppHandle& app);

}  // namespace talvenor
