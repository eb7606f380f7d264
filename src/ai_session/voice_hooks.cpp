// Connects the voice parts to the AI session's hooks and to the per-account resets of the settings.
#include "ai_session/ai_ws.h"
#include "ai_session/live_stream.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/turn_context.h"
#include "ai_session/voice_request.h"
#include "settings/neighbours.h"

namespace talvenor {

// Starts from a copy of the present hooks and replaces only those of the voice parts, so hooks set
// earlier by others survive. The changed set is installed in one call at the end.
void install_voice_stream_hooks() {
  AiWsHooks h = ai_ws_hooks();
  h.handle_stream_token = [](AppHandle& app, const json& token) { handle_stream_token(app, token); };
  h.cancel_answer_stream = [](AppHandle& app) { cancel_answer_stream(app); };
  h.set_tool_call_seen = [](bool seen) { set_tool_call_seen(seen); };
  h.voice_request_pending = [] { return voice_request_in_flight(); };
  h.complete_voice_request = [](Result<json> r) { complete_voice_request(std::move(r)); };
  h.salvage_streamed_reply = [] { return salvage_streamed_reply(); };
  h.drop_streamed_answer = [] { drop_streamed_answer(); };
  // A check that is already installed is kept; the realtime route decides only when there is none.
  if (!h.ephemeral_rt_enabled) h.ephemeral_rt_enabled = [] { return realtime_route_on(); };
  set_ai_ws_hooks(std::move(h));
  // These two let an account change reach the voice state without the settings depending on the
  // voice code directly.
  install_neighbour(Neighbour::CancelVoiceRequestForAccount,
                    [](AppHandle& app) { cancel_voice_request_for_account_change(app); });
  install_neighbour(Neighbour::ClearTurnHistory, [](AppHandle&) { clear_turn_history(); });
}

}  // namespace talvenor
