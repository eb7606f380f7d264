#pragma once
// What the AI session knows of the realtime speech sessions: the key record, the hold session as the slot
// sees it, a turn's result and token usage, and the port through which the session starts and runs them
// (installed by the realtime part; empty means the route is not available).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// A usable short-lived key, parsed from a mint reply.
struct MintedKey {
  std::string ephemeral_key;  // trimmed
  std::string model;          // trimmed, not empty
  std::vector<std::pair<std::string, std::string>> history;  // (role, text), oldest first
  std::string turn_dynamic_text;
  std::string route = "assistant";
  std::string processor = "Standard";
  std::int64_t expires_at = 0;  // Unix seconds, 0 when unknown
};

// The realtime service's prefix of short-lived keys; log lines name a key by it only.
inline constexpr const char* kEphemeralKeyPrefix = "ek_";

// A realtime turn's token usage. Every addition saturates.
struct TokenUsageAccum {
  std::string model;
  std::vector<json> cost_events;
  std::uint64_t in_text = 0, in_audio = 0, in_image = 0;
  std::uint64_t cached_text = 0, cached_audio = 0, cached_image = 0;
  std::uint64_t out_text = 0, out_audio = 0;
  std::uint64_t tx_in_audio = 0, tx_in_text = 0, tx_out = 0;
  std::uint32_t responses = 0;
};
json token_usage_json(const TokenUsageAccum& u);

struct RealtimeToolCall {
  std::string name;
  json arguments;
};

struct RealtimeTurnResult {
  std::string text;
  std::string input_transcript;
  std::vector<RealtimeToolCall> tool_calls;
  std::uint64_t prompt_tokens = 0, output_tokens = 0;
  TokenUsageAccum usage;
  std::string cost_event_id;
  std::string model;
  bool streamed_to_client = false;
};

// The hold session as the AI session's slot sees it; the realtime part derives its session from it.
struct HoldRtSession {
  virtual ~HoldRtSession() = default;
  std::string route;
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::int64_t key_expires_at = 0;
  std::atomic<std::uint32_t> turns_used{0};
  bool usable() const { return ready->load() && !closed->load(); }
};
using HoldRtHandle = std::shared_ptr<HoldRtSession>;

struct RealtimeSessionPort {
  // Spawns the opening of a hold session for the route and the noted generation.
  std::function<void(AppHandle&, const std::string& route, std::uint64_t generation)> open_hold_rt_session;
  std::function<void(HoldRtSession&)> close_hold_rt_session;
  std::function<void(HoldRtSession&, std::span<const float>, std::uint32_t rate)> send_realtime_audio;
  std::function<void(HoldRtSession&)> clear_realtime_audio;
  std::function<boost::asio::awaitable<Result<RealtimeTurnResult>>(HoldRtHandle, AppHandle&, std::string context,
                                                                    bool dictation, bool keep_assistant_items)>
      run_hold_rt_turn;
  std::function<boost::asio::awaitable<Result<RealtimeTurnResult>>(MintedKey, std::vector<float>, std::uint32_t rate,
                                                                    bool dictation, std::string context, AppHandle&)>
      run_realtime_turn;
};
void set_realtime_session_port(RealtimeSessionPort port);
RealtimeSessionPort realtime_session_port();

}  // namespace talvenor
