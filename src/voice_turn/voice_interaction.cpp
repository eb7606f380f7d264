#include "voice_turn/voice_interaction.h"

#include <time.h>

#include <cstdio>

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "capture/capture_state.h"
#include "capture/voice_turn_port.h"
#include "lib/runtime.h"
#include "core/core_state.h"
#include "lib/log.h"
#include "output/typing.h"
#include "platform/app.h"
#include "settings/sign_in.h"
#include "settings/user_settings.h"
#include "voice_turn/prompt_entries.h"
#include "voice_turn/reply_handling.h"
#include "text/unicode_text.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

void action_error(AppHandle& app, std::string_view text) { app.emit("action-error", json{{"text", text}}); }

void print_out(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Resumes once every typing run queued so far has ended: the turn stays "processing" (no next chord is
// taken) until the last keystroke of its text.
boost::asio::awaitable<void> typing_finished() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [](auto handler, boost::asio::any_io_executor ex) {
        auto tracked = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        when_typing_idle([h, tracked] { boost::asio::post(tracked, std::move(*h)); });
      },
      boost::asio::use_awaitable, ex);
}

bool no_stream(VoiceTransport& t) {
  const auto f = t.live_stream_flags();
  return !f.started && !f.broken && !f.active && !t.voice_request_pending();
}

// A turn that ends without handing its live stream on gives it up: left standing, the stream (and the
// audio it holds) would be carried into the next recording.
void give_up_stream(VoiceTransport& t) {
  const auto f = t.live_stream_flags();
  if (f.started || f.broken || f.active) t.cancel_live_voice();
}

void end_early(AppHandle& app, VoiceTransport& t) {
  give_up_stream(t);
  close_voice_turn(app);
}

}  // namespace

std::optional<std::string> keep_if_not_blank(const std::optional<std::string>& text) {
  if (!text || text::trim(*text).empty()) return std::nullopt;
  return text;
}

std::string local_time_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf);
  if (s.size() >= 5) s.insert(s.size() - 2, ":");  // +0200 -> +02:00
  return s;
}

void close_voice_turn(AppHandle& app) {
  if (auto report = voice_turn_hooks().report_turn_cost) report(app, "failed/cancelled turn", std::nullopt);
  end_voice_turn(app);
}

void install_voice_interaction() {
  set_voice_turn_runner([](AppHandle& app, VoiceTurnRequest req) {
    VoiceTurnInput in;
    in.app = &app;
    in.samples = std::move(req.samples);
    in.sample_rate = req.sample_rate;
    in.route = req.mode == HotkeyMode::Assistant ? "assistant" : req.mode == HotkeyMode::Dictation ? "dictation" : "auto";
    in.app_context = std::move(req.app_context);
    in.dictation_context = std::move(req.dictation_context);
    in.selected_text = std::move(req.selected_text);
    // The runner is called on a blocking thread: the turn runs on the async runtime and is waited for here.
    auto done = boost::asio::co_spawn(runtime(), voice_interaction(std::move(in)), boost::asio::use_future);
    done.get();
  });
}

boost::asio::awaitable<void> voice_interaction(VoiceTurnInput input, TokenSyncTiming token_timing) {
  AppHandle& app = *input.app;
  auto transport = voice_transport();
  VoiceTransport& t = *transport;
  const auto hooks = voice_turn_hooks();

  // 1-3. Gates.
  if (flags::update_flow_active.load()) {
    end_early(app, t);
    co_return;
  }
  if (flags::server_down.load()) {
    action_error(app, kServerDownText);
    end_early(app, t);
    co_return;
  }
  if (input.samples.empty()) {
    end_early(app, t);
    co_return;
  }
  // 4. Connectivity, unless the AI session is ready.
  if (!t.ai_ws_ready()) {
    bool online = true;
    if (hooks.probe_connectivity) online = co_await hooks.probe_connectivity();
    if (!online) {
      action_error(app, kOfflineText);
      end_early(app, t);
      co_return;
    }
  }
  // 5. Access token.
  std::string token = current_access_token(app);
  if (!token.empty()) app.emit("request-jwt-sync", nullptr);
  else token = co_await sync_access_token(app, token_timing);

  // 6. Start banner and turn values.
  print_out(kStartBanner);
  const std::string local_time = local_time_rfc3339();
  auto [tones, conversational] = effective_tones(app);
  conversational = keep_if_not_blank(conversational);

  // 7. Open or join the live stream.
  if (!token.empty() && !t.voice_request_pending()) {
    const bool opened = co_await t.start_live_voice_stream(app, input.route, input.sample_rate);
    if (!opened) {
      t.cancel_live_voice();
      action_error(app, kConnectFailedText);
      close_voice_turn(app);
      co_return;
    }
    t.forward_pcm_block(input.samples);
  }
  // 8. Nothing to finish.
  if (no_stream(t)) {
    t.cancel_live_voice();
    action_error(app, token.empty() ? kSignInText : kConnectFailedText);
    close_voice_turn(app);
    co_return;
  }
  // 9. Signed out: the stream is no use without a token, so it is cancelled too.
  if (token.empty()) {
    t.cancel_live_voice();
    action_error(app, kSignInText);
    close_voice_turn(app);
    co_return;
  }
  // 10. Session ready.
  if (!t.ai_ws_ready()) {
    co_await t.ensure_ai_ws_connected(app);
    if (!t.ai_ws_ready()) {
      t.cancel_live_voice();
      action_error(app, kConnectFailedText);
      close_voice_turn(app);
      co_return;
    }
  }
  // 11. Finish the turn.
  const float rate = input.sample_rate == 0 ? 1.0f : static_cast<float>(input.sample_rate);
  const float duration = static_cast<float>(input.samples.size()) / rate;
  app.emit("quor-sync-flush-now", nullptr);
  auto recent = recent_assistant_prompts(app);
  t.mark_hotkey_release_time();
  TurnContextInput ctx;
  ctx.route = input.route;
  ctx.app_context = input.app_context;
  ctx.user_local_time_rfc3339 = local_time;
  ctx.audio_duration_secs = duration;
  ctx.dictational_tones = tones;
  ctx.conversational_tone = conversational;
  ctx.speech_locale = transcription_language(app);
  ctx.recent_prompts = recent;
  ctx.dictation_context = input.dictation_context;
  ctx.selected_text = input.selected_text;
  Result<json> reply = fail("No voice request in flight");
  if (t.voice_request_pending()) reply = co_await t.await_voice_response();
  else reply = co_await t.finish_live_voice_stream(app, std::move(ctx));
  // 12. Error text.
  if (!reply.ok()) {
    log_err("[ai_ws] live voice failed (no HTTP fallback): " + reply.error());
    t.cancel_answer_stream(app);
    // An error without words (the server's "error" with a blank message) still tells the user the turn failed.
    action_error(app, text::trim(reply.error()).empty() ? std::string(kGenericFailureText) : reply.error());
    print_out(kEndBanner);
    end_early(app, t);
    co_return;
  }
  // 13. Reply.
  json value = std::move(reply.value());
  std::string type_text = "None";
  if (value.is_object() && value.contains("type")) type_text = fmt::format("Some({})", value["type"].dump());
  log_out("[CLOUD/WS] response type: " + type_text);
  dispatch_proxy_response(app, std::move(value), input.app_context, duration);
  co_await typing_finished();
  print_out(kEndBanner);
  close_voice_turn(app);
}

}  // namespace talvenor
