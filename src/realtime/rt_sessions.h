#pragma once
// Realtime speech sessions: a session of its own for one turn, and the session opened while a voice chord
// is held (fed during the hold, committed at the release, kept for the next turn of the same route).
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai_session/realtime_port.h"
#include "lib/result.h"
#include "realtime/rt_socket.h"

namespace talvenor {

struct AppHandle;

// Every wait of the realtime sessions. The defaults are the product's values; tests shorten them.
struct RealtimeSessionDurations {
  std::chrono::milliseconds connect{12000};
  std::chrono::milliseconds flush_wait{800};
  std::chrono::milliseconds ack_assistant{2000};
  std::chrono::milliseconds ack_dictation{10000};
  std::chrono::milliseconds read{250};
  std::chrono::milliseconds transcript_wait{2200};
  std::chrono::milliseconds transcript_read{100};
  std::chrono::milliseconds session{45000};
  std::chrono::milliseconds hold_key_wait{3000};
  std::chrono::milliseconds hold_key_poll{40};
  std::chrono::milliseconds hold_ready_wait{12000};
  std::chrono::milliseconds hold_ready_poll{20};
};
RealtimeSessionDurations realtime_session_durations();
void set_realtime_session_durations(const RealtimeSessionDurations& d);

// The speech API's address (`TALVENOR_REALTIME_URL`); tests replace it (empty restores it).
std::string realtime_endpoint();
void set_realtime_endpoint_for_tests(std::string base_url);

struct HoldRtSessionImpl : HoldRtSession {
  std::string model, processor;
  bool parallel_tool_calls = false;
  std::shared_ptr<RtSocket> socket;
};

boost::asio::awaitable<Result<RealtimeTurnResult>> run_realtime_turn(MintedKey key, std::vector<float> pcm,
                                                                     std::uint32_t rate, bool dictation,
                                                                     std::string context, AppHandle& app);

void open_hold_rt_session(AppHandle& app, const std::string& route, std::uint64_t generation);
boost::asio::awaitable<void> open_hold_rt_session_task(AppHandle* app, std::string route, std::uint64_t generation);
void close_hold_rt_session(HoldRtSession& s);
void send_realtime_audio(HoldRtSession& s, std::span<const float> samples, std::uint32_t rate);
void clear_realtime_audio(HoldRtSession& s);
boost::asio::awaitable<Result<RealtimeTurnResult>> run_hold_rt_turn(HoldRtHandle session, AppHandle& app,
                                                                    std::string context, bool dictation,
                                                                    bool keep_assistant_items);

// The port of the AI session, the key hooks and the cost hooks of the voice turn; with `route_on` also
// the live stream's route, which makes the realtime route the default voice road.
void install_realtime_route(bool route_on);

}  // namespace talvenor
