#pragma once
// The realtime route's side of the AI session: the slot of the hold session (reuse at a press, hand-over
// at the release, keeping after a turn), the ephemeral voice turn at the release, and the abort mark.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai_session/realtime_port.h"
#include "ai_session/turn_context.h"
#include "lib/result.h"

namespace talvenor {

struct EphemeralTurnDurations {
  std::chrono::milliseconds hold_wait{2800};
  std::chrono::milliseconds hold_poll{25};
  std::chrono::milliseconds key_wait{4000};
  std::chrono::milliseconds key_poll{40};
};
EphemeralTurnDurations ephemeral_turn_durations();
void set_ephemeral_turn_durations(const EphemeralTurnDurations& d);

namespace rt_flags {
inline std::atomic<std::uint64_t> realtime_result_latency_ms{0};
}

// Both routes trimmed and ASCII-lower-cased: "dictation" against anything else.
bool route_names_match(const HoldRtSession& s, std::string_view route);
// Ready, not closed, under 48 turns, key not expiring within 12 s, same route.
bool hold_rt_reusable(const HoldRtSession& s, std::string_view route);

void reuse_or_open_hold_rt(AppHandle& app, const std::string& route);
void close_kept_hold_rt();
bool hold_rt_ready();
HoldRtHandle take_hold_rt_for_release();
void keep_hold_rt_for_reuse(HoldRtHandle session);
bool hold_rt_slot_occupied();
// Under the slot's lock: appends to a usable session; false when none.
bool append_to_hold(std::span<const float> samples, std::uint32_t rate);
void clear_hold_audio();
// The go-live step of an opening (the caller holds the live buffer's lock): under the slot's lock, when
// `still_current` holds, appends the buffer, sets the forwarded count and stores the session (closing one
// still there); otherwise closes the session. Returns whether it went live.
bool go_live_hold_rt(HoldRtHandle session, const std::vector<float>& buffer, std::uint32_t rate,
                     const std::function<bool()>& still_current);

// The realtime turn at the release (see the live stream's end).
boost::asio::awaitable<Result<json>> run_ephemeral_voice_turn(std::vector<float> pcm, TurnContextInputs inputs,
                                                             std::uint32_t rate);

// An abort (watchdog, guard, account change) while a realtime turn runs: the turn stops at its next step,
// closes its session, skips the finalization and returns this text.
void mark_realtime_turn_aborted(const std::string& text);
std::optional<std::string> realtime_turn_abort_text();
// The error prefix by which the live stream's end recognises an aborted realtime turn.
inline constexpr const char* kRealtimeAbortPrefix = "VOICE_TURN_ABORTED:";

// Installs the live stream's realtime route; with `route_on` it becomes the default voice road, without
// it only the turn reset (the realtime latency stamp and `on_turn_reset_extra`) is installed.
void install_live_realtime_route(std::function<void()> on_turn_reset_extra, bool route_on);

}  // namespace talvenor
