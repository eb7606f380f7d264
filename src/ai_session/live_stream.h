#pragma once
// The live voice stream of the current turn: started at the press, fed every 200 ms while the chord is
// held, finished at the release ("voice_stream_end", with a replay of a broken stream) or cancelled.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai_session/ai_ws.h"
#include "ai_session/turn_context.h"
#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// The three flags and `turn_started_ms` are `voice_flags::` (the session's keep-alive reads them).
struct LiveStreamState {
  std::mutex buffer_mu;
  std::vector<float> live_pcm_buffer;
  std::atomic<std::uint32_t> live_sample_rate{32000};
  std::atomic<std::uint64_t> hold_rt_forwarded_samples{0};
  std::atomic<std::uint64_t> hotkey_released_ms{0};
  std::mutex start_mu;  // the start lock: `start_busy` under it, waiters poll
  bool start_busy = false;
  // Moves on at every cancel. A start made for a press carries the value it had at the press and opens
  // no stream once it has moved on (the press's recording was given up meanwhile). `flags_mu` makes a
  // cancel and the start's setting of the flags exclusive.
  std::mutex flags_mu;
  std::atomic<std::uint64_t> stream_generation{0};
};
LiveStreamState& live_stream_state();
bool live_stream_exists();

// Counters and the flag of the realtime route that a cancel and the stream end change.
namespace rt_flags {
inline std::atomic<std::uint64_t> key_pool_generation{0};
inline std::atomic<std::uint64_t> hold_session_generation{0};
inline std::atomic<bool> ephemeral_turn_active{false};
}  // namespace rt_flags

// The realtime route, filled by the realtime issue; every member may be empty (route off).
struct LiveRealtimeRoute {
  std::function<bool()> enabled;  // the route is on for this turn
  std::function<void(AppHandle&, const std::string& route)> reuse_or_open_hold_rt;
  std::function<void()> close_kept_hold_rt;
  // Under the hold slot's lock: when a hold session is usable, appends the samples at the rate; returns
  // whether one was usable.
  std::function<bool(std::span<const float> samples, std::uint32_t rate)> append_to_hold;
  std::function<bool()> hold_usable;
  std::function<void()> clear_hold_audio;
  std::function<boost::asio::awaitable<Result<json>>(std::vector<float> pcm, TurnContextInputs inputs,
                                                     std::uint32_t rate)>
      run_ephemeral_voice_turn;
  std::function<void()> on_turn_reset;  // the realtime latency stamp and the cost report's stores
};
void set_live_realtime_route(LiveRealtimeRoute route);
LiveRealtimeRoute live_realtime_route();
bool realtime_route_on();

std::vector<std::uint8_t> encode_pcm_f32le(std::span<const float> samples);

// `generation`: the press's `live_stream_generation()`; a start whose generation has moved on by the time
// it could open the stream opens none (and cancels one it has already announced) and returns false.
boost::asio::awaitable<bool> start_live_voice_stream(std::string route, AppHandle* app, std::uint32_t sample_rate,
                                                     std::optional<std::uint64_t> generation = std::nullopt);
std::uint64_t live_stream_generation();
void push_live_pcm(std::span<const float> samples);
void send_live_pcm_frame(std::span<const float> samples);
void forward_pcm_to_hold_rt(const std::vector<float>& buffer, std::size_t n);
void forward_pcm_block(std::span<const float> recording);
void cancel_live_voice();
void abort_voice_turn(const std::string& message);
void mark_hotkey_release_time();

// Replay frame size: a quarter second, never fewer than 1600 samples.
std::size_t replay_chunk_samples(std::uint32_t rate);
// {type "error", code, message, processing_mode} for "NO_SPEECH" / "SOMETHING_WENT_WRONG".
json voice_error_payload(const std::string& code, const std::string& route);
boost::asio::awaitable<Result<json>> finish_live_voice_stream(TurnContextInputs inputs);

}  // namespace talvenor
