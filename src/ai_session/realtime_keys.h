#pragma once
// Short-lived keys of the realtime route: the mint over the AI session (one in flight, 20 s), the check of
// a mint reply, the switch of the route, and one pooled key per route refilled in the background.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai_session/realtime_port.h"
#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

struct RealtimeKeyDurations {
  std::chrono::milliseconds mint_ready_wait{8000};
  int claim_attempts = 50;
  std::chrono::milliseconds claim_pause{40};
  std::chrono::milliseconds mint_wait{20000};
};
RealtimeKeyDurations realtime_key_durations();
void set_realtime_key_durations(const RealtimeKeyDurations& d);

// The wall clock in whole Unix seconds (0 before 1970); tests replace it (empty restores it).
std::int64_t unix_now_secs();
void set_unix_clock_for_tests(std::function<std::int64_t()> clock);

// The flags of the last parsed mint reply.
inline std::atomic<bool> parallel_prompt_log_enabled{false};
inline std::atomic<bool> provider_cost_events_enabled{false};

// ---- mint ---------------------------------------------------------------------------------------------

Result<void> claim_realtime_mint();
void complete_realtime_mint(Result<json> completion);
bool realtime_mint_in_flight();
boost::asio::awaitable<Result<json>> mint_realtime_key(AppHandle* app, std::string route, std::string speech_locale,
                                                       json fields);
Result<MintedKey> parse_mint_reply(const json& reply, AppHandle* app);

// ---- pools --------------------------------------------------------------------------------------------

// `TALVENOR_EPHEMERAL_RT`: off only for "0", "no", "off", "false" (trimmed, lower-cased); read at each call.
bool ephemeral_rt_enabled();
// Exactly "dictation" in any ASCII letter case.
bool is_dictation_route(std::string_view route);
std::string canonical_route(std::string_view route);

void store_pooled_key(const std::string& route, json reply);
std::optional<json> take_pooled_key(const std::string& route);
void prime_ephemeral_key_pool(AppHandle* app, const std::string& route);
bool pool_refill_in_flight(const std::string& route);
void clear_ephemeral_key_pools();
// The `fields` of a pool refill.
json refill_fields(AppHandle* app, const std::string& canonical);

// What a refill mints with (tests replace it; empty restores mint_realtime_key).
using KeyMinter = std::function<boost::asio::awaitable<Result<json>>(AppHandle*, std::string, std::string, json)>;
void set_key_minter_for_tests(KeyMinter minter);
// Where the recent assistant prompts of a refill come from (the voice turn installs it).
void set_recent_prompts_source(std::function<std::optional<std::string>(AppHandle&)> source);

// The pool's hooks into the AI session (mint completion, switch, prime, pool clearing).
void install_realtime_key_hooks();

}  // namespace talvenor
