#pragma once
// What a voice turn's final reply becomes: typed dictation, a shown answer, actions, notices, the prompt
// entry, history lines, the re-paste record and "voice-turn-ready".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

inline constexpr std::string_view kGenericFailureText = "Something went wrong on our end. Please try again.";
inline constexpr std::string_view kNoResponseText = "I couldn't generate a response. Please try again.";
inline constexpr std::string_view kUnexpectedResponseText = "Unexpected response from Talvenor cloud.";
inline constexpr std::string_view kSessionRenewText =
    "Your session could not be renewed. Please sign in again or try once more.";

// Handles one reply. Its typing is queued on the typing thread; "voice-turn-ready", always the last event,
// follows once that typing has ended. Never fails outward.
void dispatch_proxy_response(AppHandle& app, json reply, std::string_view target_identity, float duration_secs);

// "assistant" for answer/function/multi, "dictation" for dictation, none otherwise.
std::optional<std::string> reply_mode(const json& reply);
// The context percentage of a reply, when it carries a number.
std::optional<std::uint64_t> context_percent(const json& reply);
void emit_ai_answer(AppHandle& app, std::string_view text, std::optional<std::uint64_t> percent);

bool is_auth_error(const json& reply, std::uint16_t status);
std::string user_error_text(std::string_view text);
std::optional<std::string> reply_error_text(const json& reply, std::uint16_t status);

}  // namespace talvenor
