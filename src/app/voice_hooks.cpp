// Connects the voice parts to the AI session's hooks and to the per-account resets of the settings.
#include "app/voice_hooks.h"

#include "ai_session/ai_ws.h"
#include "ai_session/live_stream.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/turn_context.h"
#include "ai_session/voice_request.h"
#include "capture/voice_activity.h"
#include "capture/voice_turn_port.h"
#include "lib/runtime.h"
#include "output/typing.h"
#include "platform/app.h"
#include "settings/neighbours.h"
#include "settings/user_settings.h"
#include "settings/voice_settings.h"
#include "text/dictation_format.h"
#include "voice_turn/last_interaction.h"
#include "voice_turn/scratchpad_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace talvenor {

namespace {
// The press's start, on the async runtime: the press and the live feed never wait for it.
void start_live_voice_stream_async(AppHandle& app, const std::string& route, std::uint32_t sample_rate,
                                   std::uint64_t generation, std::function<void(bool)> done) {
  // The coroutine keeps its own copy of the route, because the caller's string may be gone before
  // it runs. The app is captured by reference and must outlive the start.
  boost::asio::co_spawn(
      runtime(),
      [&app, route, sample_rate, generation, done = std::move(done)]() -> boost::asio::awaitable<void> {
        const bool opened = co_await start_live_voice_stream(route, &app, sample_rate, generation);
        // Called on the runtime rather than on the caller's thread, once the start has given its
        // result; an empty callback is allowed.
        if (done) done(opened);
      },
      boost::asio::detached);
}
}  // namespace

// The hooks and the port are each read, changed field by field and written back, so fields not
// named here keep what was installed before. The changes take effect only through the two setters.
void install_voice_stream_hooks() {
  AiWsHooks h = ai_ws_hooks();
  h.handle_stream_token = [](AppHandle& app, const json& token) { handle_stream_token(app, token); };
  h.cancel_answer_stream = [](AppHandle& app) { cancel_answer_stream(app); };
  h.set_tool_call_seen = [](bool seen) { set_tool_call_seen(seen); };
  h.voice_request_pending = [] { return voice_request_in_flight(); };
  h.complete_voice_request = [](Result<json> r) { complete_voice_request(std::move(r)); };
  h.salvage_streamed_reply = [] { return salvage_streamed_reply(); };
  h.drop_streamed_answer = [] { drop_streamed_answer(); };
  // The assignments above replace what was there, but this one is a default: a check installed
  // earlier stays in charge.
  if (!h.ephemeral_rt_enabled) h.ephemeral_rt_enabled = [] { return realtime_route_on(); };
  set_ai_ws_hooks(std::move(h));
  LiveVoicePort port = live_voice_port();
  port.start_live_voice_stream = start_live_voice_stream_async;
  port.stream_generation = [] { return live_stream_generation(); };
  port.push_live_pcm = [](std::vector<float> samples) { push_live_pcm(samples); };
  port.cancel_live_voice = [] { cancel_live_voice(); };
  port.live_stream_exists = [] { return live_stream_exists(); };
  port.abort_voice_turn = [](AppHandle&, const std::string& message) { abort_voice_turn(message); };
  port.reset_dictation_stream = [] { reset_dictation_stream(); };
  // One of the three is enough. A request that has already ended still counts as in flight while
  // its answer stream has an id.
  port.answer_in_flight = [] {
    return voice_request_in_flight() || active_answer_stream_id() || dictation_stream_active();
  };
  set_live_voice_port(std::move(port));
  install_neighbour(Neighbour::CancelVoiceRequestForAccount,
                    [](AppHandle& app) { cancel_voice_request_for_account_change(app); });
  install_neighbour(Neighbour::ClearTurnHistory, [](AppHandle&) { clear_turn_history(); });
}

void install_default_neighbours() {
  install_neighbour(Neighbour::AbortVoiceActivity, [](AppHandle& app) { abort_voice_activity(app); });
  install_neighbour(Neighbour::ForgetVoiceTurnMemories, [](AppHandle&) {
    forget_last_interaction();
    forget_scratchpad_voice_cache();
    reset_typed_text();
    type_text_dedup().forget();
  });
}

// The settings are read anew on each call, so a changed tone or switch reaches the next formatting
// without installing the source again.
void install_dictation_settings_source(AppHandle& app) {
  set_dictation_settings_source([&app] {
    DictationSettings s;
    s.tones = voice_settings_cache().dictational_tone.get();
    s.auto_formatting = auto_dictation_formatting_enabled(app);
    return s;
  });
}

// The empty function replaces the source and drops its reference to the app; `run` calls this once
// the shell has returned.
void remove_dictation_settings_source() { set_dictation_settings_source({}); }

// The notice refers to the app for as long as it is installed; `run` puts an empty function in its
// place after the shell returns.
void install_typing_stopped_notice(AppHandle& app) {
  set_typing_stopped_notice([&app] { app.emit("action-error", json{{"text", kTypingStoppedMessage}}); });
}

}  // namespace talvenor
