#pragma once
// The realtime speech API as this program speaks it: the socket request (model in the query, key in the
// subprotocol list), the small tests on names and errors, the 24 kHz PCM16 conversion and the client
// events that ask for responses.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "lib/ws_connect.h"

namespace talvenor {

using json = nlohmann::json;

struct RealtimeRequest {
  WsAddress address;
  std::string protocol_header;  // the Sec-WebSocket-Protocol value (holds the key: never log it)
};

// Byte-wise percent-encoding: ASCII letters, digits and "-._~" stay, every other byte is %XX.
std::string percent_encode(std::string_view text);
// `base_url` as configured (ws, wss, http or https); "/v1/realtime?model=" is appended.
Result<RealtimeRequest> realtime_socket_request(const std::string& base_url, const std::string& model,
                                                const std::string& key);

bool is_mini_model(std::string_view model);
bool is_ignorable_prune_error(const json& event);

// Mono float samples at `rate` to 16-bit little-endian PCM at 24 kHz.
std::vector<std::uint8_t> resample_to_pcm16_24k(std::span<const float> samples, std::uint32_t rate);
inline constexpr std::size_t kAppendChunkBytes = 12000;
// One "input_audio_buffer.append" event per chunk of at most 12,000 bytes, in order.
std::vector<json> append_events(std::span<const std::uint8_t> pcm16);

json send_context_item(std::string_view turn_text);
json send_response_create(bool parallel);
json build_dictation_response(bool parallel, std::string_view turn_text, const std::string& item_id);
json screen_message(const std::string& jpeg_b64, bool hold_session);

extern const char* const kReferencePreamble;
extern const char* const kDictationOpening;
extern const char* const kDictationDictionary;
extern const char* const kDictationLayout;

}  // namespace talvenor
