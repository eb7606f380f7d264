#pragma once
// The single voice request in flight: claim, hand over, wait (45 s), complete; the whole-clip "voice"
// request; the cancel at an account change.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai_session/pending_reply.h"
#include "ai_session/turn_context.h"
#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// The waits of the voice paths; the defaults are the product's values.
struct VoiceStreamDurations {
  std::chrono::milliseconds response_wait{45000};  // completion of a voice request
  std::chrono::milliseconds ready_wait{8000};      // session readiness before a request, stream or replay
  std::chrono::milliseconds dictation_pause{90};   // before the final dictation is typed
  std::chrono::milliseconds start_lock_poll{2};
};
VoiceStreamDurations voice_stream_durations();
void set_voice_stream_durations(const VoiceStreamDurations& d);

// The receiving end of one request's completion.
using VoiceResponse = ReplyReceiver;

Result<void> claim_voice_request();
// Takes the parked receiving end ("No voice request in flight" when there is none).
Result<VoiceResponse> take_voice_response();
// Waits for the completion on a receiving end already taken; the time-out salvages or fails the turn.
boost::asio::awaitable<Result<json>> await_taken_response(VoiceResponse response);
// take_voice_response + await_taken_response.
boost::asio::awaitable<Result<json>> await_voice_response();
void complete_voice_request(Result<json> value);
bool voice_request_in_flight();
void cancel_voice_request_for_account_change(AppHandle& app);
void set_active_voice_route(const std::string& route);

// One whole-clip voice request: the WAV of the turn and its context.
struct VoiceRequest {
  std::vector<std::uint8_t> wav;
  TurnContextInputs inputs;  // route, application context, time, duration, locale, tones, texts, app handle
};
boost::asio::awaitable<Result<json>> send_voice_request(VoiceRequest request);

}  // namespace talvenor
