/*
 * Connects a voice turn to the AI session through a replaceable interface. The default transport
 * holds no state and forwards each call to the session's free functions, translating types where
 * the two sides differ. The current transport and the hooks are process-wide, each behind its own
 * lock, and are handed out so that a turn can go on using what it fetched at its start.
 */
#include "voice_turn/voice_reply.h"

#include <mutex>

#include "ai_session/ai_ws.h"
#include "ai_session/live_stream.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/turn_context.h"
#include "ai_session/voice_request.h"
#include "lib/guarded.h"
#include "platform/app.h"

namespace talvenor {
namespace {

// The AI session's live voice stream, voice request and streamed answer.
struct SessionTransport final : VoiceTransport {
  // The namespace qualifier matters throughout this struct: an unqualified call would find the
  // member of the same name and not the session's function.
  bool ai_ws_ready() override { return talvenor::ai_ws_ready(); }
  // The connect result is discarded, so a caller learns the outcome by asking ai_ws_ready again
  // afterwards.
  boost::asio::awaitable<void> ensure_ai_ws_connected(AppHandle& app) override {
    (void)co_await talvenor::ensure_ai_ws_connected(&app);
  }
  bool voice_request_pending() override { return voice_request_in_flight(); }
  LiveFlags live_stream_flags() override {
    // The values must follow the field order of LiveFlags: active, started, broken. They are three
    // separate loads, so a change in between can show up in only some of them.
    return {voice_flags::live_stream_active.load(), voice_flags::live_stream_started.load(),
            voice_flags::live_stream_broken.load()};
  }
  boost::asio::awaitable<bool> start_live_voice_stream(AppHandle& app, std::string route,
                                                       std::uint32_t sample_rate) override {
    // The session's function takes the route first and the app as a pointer, unlike this
    // interface.
    co_return co_await talvenor::start_live_voice_stream(std::move(route), &app, sample_rate);
  }
  void forward_pcm_block(std::span<const float> samples) override { talvenor::forward_pcm_block(samples); }
  void cancel_live_voice() override { talvenor::cancel_live_voice(); }
  void mark_hotkey_release_time() override { talvenor::mark_hotkey_release_time(); }
  boost::asio::awaitable<Result<json>> finish_live_voice_stream(AppHandle& app, TurnContextInput input) override {
    // Fields are moved across one by one, so a field added to TurnContextInput reaches the session
    // only when it is also copied here. The text field is not passed on. The app is held by
    // pointer and must outlive the awaited call.
    TurnContextInputs in;
    in.app = &app;
    in.route = std::move(input.route);
    in.app_context = std::move(input.app_context);
    in.local_time = std::move(input.user_local_time_rfc3339);
    in.audio_duration = input.audio_duration_secs;
    in.dictational_tones = std::move(input.dictational_tones);
    in.conversational_tone = std::move(input.conversational_tone);
    in.speech_locale = std::move(input.speech_locale);
    in.recent_prompts = std::move(input.recent_prompts);
    in.dictation_context = std::move(input.dictation_context);
    in.selected_text = std::move(input.selected_text);
    co_return co_await talvenor::finish_live_voice_stream(std::move(in));
  }
  boost::asio::awaitable<Result<json>> await_voice_response() override {
    co_return co_await talvenor::await_voice_response();
  }
  std::optional<std::string> active_answer_stream_id() override {
    // Only the presence of a value carries meaning here; the stream's real id is not passed on, so
    // callers must not compare or use the content.
    if (talvenor::active_answer_stream_id()) return std::string();
    return std::nullopt;
  }
  std::optional<std::string> streamed_text_so_far() override { return talvenor::streamed_text_so_far(); }
  void cancel_answer_stream(AppHandle& app) override { talvenor::cancel_answer_stream(app); }
  void complete_answer(AppHandle& app, const std::string& text, std::optional<std::uint64_t> percent) override {
    talvenor::complete_answer(app, text, percent);
  }
  bool dictation_stream_active() override { return talvenor::dictation_stream_active(); }
  void finish_dictation_stream(AppHandle& app, const std::string& final_text) override {
    talvenor::finish_dictation_stream(app, final_text);
  }
  void record_turn_history(const std::string& user_text, const std::string& assistant_text) override {
    talvenor::record_turn_history(user_text, assistant_text);
  }
  bool take_turn_tools_executed() override { return take_tool_call_seen(); }
};

std::mutex g_mu;
std::shared_ptr<VoiceTransport> g_transport;
Guarded<VoiceTurnHooks> g_hooks;

}  // namespace

void install_voice_transport(std::shared_ptr<VoiceTransport> transport) {
  std::lock_guard lock(g_mu);
  g_transport = std::move(transport);
}

// Returning a shared_ptr keeps a turn's transport alive even when another one is installed
// meanwhile.
std::shared_ptr<VoiceTransport> voice_transport() {
  std::lock_guard lock(g_mu);
  // Created on first use under the lock, so concurrent first callers share one instance; after a
  // null install the next call creates the default again.
  if (!g_transport) g_transport = std::make_shared<SessionTransport>();
  return g_transport;
}

// Replaces the whole set, so changing a single hook means reading the current set, editing it and
// installing it again.
void install_voice_turn_hooks(VoiceTurnHooks hooks) { g_hooks.set(std::move(hooks)); }

VoiceTurnHooks voice_turn_hooks() { return g_hooks.get(); }

}  // namespace talvenor
