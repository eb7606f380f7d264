#pragma once
// Token usage and cost of realtime turns: the usage of responses and transcriptions counted per turn,
// provider cost events (sent live when the backend asks), the stores that the console report takes, and
// the report itself (a COST box and a LATENCY box, once per turn).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_session/realtime_port.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

void parse_response_usage(TokenUsageAccum& acc, const json& usage);
void parse_transcription_usage(TokenUsageAccum& acc, const json& usage);
// False when the id was already recorded (the block is then not counted again).
bool record_provider_cost_event(TokenUsageAccum& turn, const std::string& id, const TokenUsageAccum& block);

void store_response_usage(const std::string& model, const std::string& processor, const TokenUsageAccum& usage);
void store_cost_breakdown(const json& breakdown);

// The estimate at list rates of a usage with no breakdown from the backend.
double estimate_cost_usd(const std::string& model, const TokenUsageAccum& u);

// The two boxes for the current turn; none when the turn has no origin or was already reported (the
// stored values are then left, or taken, as the report rules say).
std::optional<std::string> take_turn_cost_report(const std::string& mode, const std::optional<json>& milestones);
// Prints the report in one write.
void report_turn_cost(const std::string& mode, const std::optional<json>& milestones);
// At the release: the once-per-turn mark and both stores are emptied.
void reset_turn_cost();

}  // namespace talvenor
