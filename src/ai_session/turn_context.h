#pragma once
// The client context of one voice turn (the `fields` of the voice messages), the short history of
// recent assistant exchanges, and the instruction text of a realtime turn at the release.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// What the voice interaction gathers once per turn.
struct TurnContextInputs {
  std::string local_time;                        // RFC 3339 with the local offset
  std::string speech_locale;                     // empty: automatic detection
  std::optional<std::string> conversational_tone;
  std::optional<std::string> recent_prompts;
  std::optional<std::string> dictation_context;  // focused text box text captured at the press
  std::optional<std::string> selected_text;      // selection captured at the press
  std::optional<json> dictational_tones;         // {messaging, workApps, email}
  AppHandle* app = nullptr;
  std::string route;                             // "auto", "assistant" or "dictation"
  std::string app_context;                       // foreground application identity at the press
  float audio_duration = 0.0f;                   // seconds
};

// Where the scratchpad's plain text comes from (owned by the voice turn handling); none by default.
using ScratchpadSource = std::function<std::optional<std::string>(AppHandle&)>;
void set_scratchpad_context_source(ScratchpadSource source);
std::optional<std::string> scratchpad_context_text(AppHandle& app);

// The first 500 lines of the text (split at "\n"; a "\r" stays part of its line).
std::string limit_lines(std::string_view text);
// The shortest decimal text that reads back as the same float, never in exponent form, no ".0".
std::string format_duration_secs(float secs);

// The full turn context: a flat object whose values are all strings. Side effect: the rolling buffer of
// recently typed dictation text is replaced with the dictation context (or emptied).
json build_turn_context(const TurnContextInputs& in);
// The reduced `fields` of a whole-clip "voice" request (same rules, same side effect).
json build_voice_request_fields(const TurnContextInputs& in);

// ---- recent exchanges ---------------------------------------------------------------------------------

void record_turn_history(std::string_view user, std::string_view assistant);
void clear_turn_history();

struct HistoryItem {
  std::string role;  // "user" or "model"
  std::string text;
  bool operator==(const HistoryItem&) const = default;
};
std::vector<HistoryItem> history_turns();

// ---- release context of a realtime turn ---------------------------------------------------------------

// Longest prefix of at most n bytes that ends on a UTF-8 character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t n);
std::string build_dictation_instructions(const TurnContextInputs& in);
// The instructions, or a minimal fallback when building fails.
std::string release_context(const TurnContextInputs& in);

}  // namespace talvenor
