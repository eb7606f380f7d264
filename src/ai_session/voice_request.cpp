// The single voice request in flight and the whole-clip "voice" request.
#include "ai_session/voice_request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/hold_rt_slot.h"
#include "ai_session/live_stream.h"
#include "ai_session/streamed_answer.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "settings/sign_in.h"
#include "output/typing.h"

namespace talvenor {
namespace asio = boost::asio;

namespace {

// Guards the durations, which are handed out as a copy; a wait that has already read them is not
// affected by a later change.
std::mutex g_dur_mu;
VoiceStreamDurations g_durations;

// The voice request in flight.
PendingReply& pending() {
  static PendingReply* p = new PendingReply();  // never destroyed
  return *p;
}

}  // namespace

VoiceStreamDurations voice_stream_durations() {
  std::lock_guard lock(g_dur_mu);
  return g_durations;
}
void set_voice_stream_durations(const VoiceStreamDurations& d) {
  std::lock_guard lock(g_dur_mu);
  g_durations = d;
}

Result<void> claim_voice_request() { return pending().claim("Voice request already in flight"); }

Result<VoiceResponse> take_voice_response() {
  VoiceResponse r = pending().take_receiver();
  if (!r) return fail("No voice request in flight");
  return r;
}

// Returns the reply if it arrives in time. Any other end of the wait is treated as a time-out: the
// turn is closed, the live voice cancelled and the session shut down, and the caller gets the
// salvaged reply or an error.
asio::awaitable<Result<json>> await_taken_response(VoiceResponse response) {
  auto d = voice_stream_durations();
  // The wait gets a strand of its own, so its handlers do not run at the same time as one another.
  auto [end, value] = co_await asio::co_spawn(asio::make_strand(runtime()), wait_for_reply(response, d.response_wait),
                                              asio::use_awaitable);
  if (end == ReplyWaitEnd::Value) co_return std::move(*value);
  // Must come before complete_voice_request, which clears the active route: afterwards a dictation
  // would pass the route check in salvage_streamed_reply.
  std::optional<json> salvage = salvage_streamed_reply();
  complete_voice_request(fail("Voice request timed out"));
  cancel_live_voice();
  (void)shutdown_ai_ws();
  if (salvage) {
    log_out("[ai_ws] complete frame missing \xE2\x80\x94 salvaged streamed reply");
    co_return Result<json>(std::move(*salvage));
  }
  co_return fail("Voice request timed out");
}

asio::awaitable<Result<json>> await_voice_response() {
  auto taken = take_voice_response();
  if (!taken.ok()) co_return fail(taken.error());
  co_return co_await await_taken_response(std::move(taken.value()));
}

// Clears the route and the realtime flag before delivering the value. In the opposite order a
// woken waiter could start the next turn and have its new route erased.
void complete_voice_request(Result<json> value) {
  auto& st = streamed_answer_state();
  {
    std::lock_guard lock(st.route_mu);
    st.active_route.clear();
  }
  rt_flags::ephemeral_turn_active.store(false);
  pending().complete(std::move(value));
}

bool voice_request_in_flight() { return pending().in_flight(); }

void cancel_voice_request_for_account_change(AppHandle& app) {
  if (rt_flags::ephemeral_turn_active.load()) mark_realtime_turn_aborted("Account changed; previous voice request cancelled.");
  // Comes before reset_dictation_stream, which drops the answer id silently; after that there
  // would be no id left to send the cancel event for.
  cancel_answer_stream(app);
  clear_turn_history();
  reset_dictation_stream();
  // The reset has just stored the present time as the turn's start; 0 marks that no turn is
  // running, and a late token then records a latency of 0.
  voice_flags::turn_started_ms.store(0);
  pending().complete_sender(fail("Account changed; previous voice request cancelled."));
}

// Normalises the route for the exact comparison in active_route_is_dictation: " Dictation " is
// stored as "dictation".
void set_active_voice_route(const std::string& route) {
  std::string r(trim_white_space(route));
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which bytes above 127 can have as plain char.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto& st = streamed_answer_state();
  std::lock_guard lock(st.route_mu);
  st.active_route = std::move(r);
}

// Brings the session up, sends the access token, then claims the single request slot and hands the
// message and the WAV to the session's task. Failures before the claim return at once; later ones
// end through the claimed request.
asio::awaitable<Result<json>> send_voice_request(VoiceRequest req) {
  AppHandle* app = req.inputs.app;
  auto d = voice_stream_durations();
  if (!ai_ws_ready()) {
    auto r = co_await ensure_ai_ws_connected(app);
    if (!r.ok()) co_return fail("WebSocket not ready: " + r.error());
    if (!co_await wait_ai_ws_ready(d.ready_wait)) co_return fail("WebSocket not ready");
  }
  std::string token = app ? current_access_token(*app) : std::string();
  if (token.empty()) co_return fail("Not signed in");
  // app cannot be null here, because a null handle gives an empty token and has already returned
  // above.
  if (auto r = send_ai_ws_command(token, application_package_version(*app)); !r.ok()) co_return fail(r.error());
  set_active_voice_route(req.inputs.route);
  json message = json::object();
  message["type"] = "voice";
  message["route"] = req.inputs.route;
  message["stream"] = true;
  message["fields"] = build_voice_request_fields(req.inputs);
  if (auto c = claim_voice_request(); !c.ok()) co_return fail(c.error());
  // The receiving end is taken before the request is handed over, so a fast reply is never lost.
  auto response = take_voice_response();
  if (!response.ok()) co_return fail(response.error());
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) {
    // The failure is delivered through the pending request instead of being returned, so the route
    // and the realtime flag are cleared too, and the wait below receives this error rather than
    // running to its time-out.
    complete_voice_request(fail("WebSocket task not running"));
  } else if (!sender->send(ai_ws_cmd::VoiceRequest{std::move(message), std::move(req.wav)})) {
    complete_voice_request(fail("WebSocket command channel closed"));
  }
  co_return co_await await_taken_response(std::move(response.value()));
}

}  // namespace talvenor
