#pragma once
// The actions an assistant reply carries (`function` and `multi` replies), their summaries for the prompt
// entry and the test for reply lines that only repeat an action.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

inline constexpr std::string_view kReminderMessage =
    "I need the reminder text and time — please say both clearly.";
inline constexpr std::string_view kScratchpadMessage = "I need something to add to your scratchpad.";

// Carries out one action; returns when it is done (after the last keystroke for typing actions).
void execute_assistant_action(AppHandle& app, std::string_view name, const json& arguments);

std::string action_summary_text(std::string_view name, const json& arguments);
std::vector<std::string> action_summaries(const json& actions);
bool is_action_echo(std::string_view line);

// The whole seconds of a `seconds` value: an integer of 1 or more as it is, another number rounded down and
// clamped into 0..2^64-1; none for anything that is not a JSON number.
std::optional<std::uint64_t> whole_seconds(const json& value);
// "H:M" normalised to "HH:MM" (minutes carried into hours, hours wrapped into 0..23); none when malformed.
std::optional<std::string> normalise_time_24h(std::string_view time);
// The text with its first character upper-cased (full Unicode mapping).
std::string capitalise_first(std::string_view text);

}  // namespace talvenor
