// The end of a live voice stream at the release: the realtime route first, then the backend route with
// a replay of a broken stream, "voice_stream_end" and the wait for the turn's completion.
#include <fmt/format.h>

#include "ai_session/hold_rt_slot.h"
#include "ai_session/live_stream.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/voice_request.h"
#include "lib/log.h"
#include "platform/app.h"
#include "settings/sign_in.h"
#include "settings/user_settings.h"

namespace talvenor {
namespace asio = boost::asio;

namespace {

constexpr const char* kFinalizePrefix = "VOICE_FINALIZE_FAILED:";
constexpr const char* kChannelClosed = "WebSocket command channel closed";

// With both started and broken down, the next finish_live_voice_stream answers "No live voice
// stream" unless a voice request is still pending.
void clear_three_flags() {
  voice_flags::live_stream_active.store(false);
  voice_flags::live_stream_started.store(false);
  voice_flags::live_stream_broken.store(false);
}

// Swapping with an empty vector gives the samples' memory back at once; clear() would keep the
// capacity of a long recording.
void empty_buffer() {
  auto& s = live_stream_state();
  std::lock_guard lock(s.buffer_mu);
  std::vector<float>().swap(s.live_pcm_buffer);
}

std::vector<float> copy_buffer() {
  auto& s = live_stream_state();
  std::lock_guard lock(s.buffer_mu);
  return s.live_pcm_buffer;
}

// A rate not yet set reads as 0 and becomes 1, so callers never pass on a zero rate.
std::uint32_t stream_rate() {
  std::uint32_t r = live_stream_state().live_sample_rate.load();
  return r == 0 ? 1 : r;
}

bool is_dictation(const std::string& route) {
  std::string r = route;
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r == "dictation";
}

// Sends the buffered audio again over a fresh stream. An error text ends the finish.
asio::awaitable<std::optional<std::string>> replay(const TurnContextInputs& in) {
  AppHandle* app = in.app;
  if (!ai_ws_ready()) {
    (void)co_await ensure_ai_ws_connected(app);
    if (!co_await wait_ai_ws_ready(voice_stream_durations().ready_wait)) {
      clear_three_flags();
      co_return "WebSocket not connected";
    }
  }
  // A null app yields an empty token and leaves at the next check, which is what makes the later
  // uses of *app valid.
  std::string token = app ? current_access_token(*app) : std::string();
  if (token.empty()) co_return "Not signed in";
  if (auto r = send_ai_ws_command(token, application_package_version(*app)); !r.ok()) co_return r.error();
  // Works on a copy, so the buffer lock is not held while the frames are encoded and sent.
  std::vector<float> pcm = copy_buffer();
  if (pcm.empty()) {
    clear_three_flags();
    co_return "No live audio received.";
  }
  std::uint32_t rate = stream_rate();
  std::string id = "replay-" + std::to_string(unix_now_ms());
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) co_return sender.error();
  // The cancel goes ahead of the start on the same sender, so the old stream is dropped before the
  // new one opens. Its result is not checked; a closed channel shows at the start command.
  sender->send(ai_ws_cmd::CancelStream{});
  if (!sender->send(ai_ws_cmd::StartStream{id, in.route, transcription_language(*app), rate})) co_return kChannelClosed;
  std::size_t chunk = replay_chunk_samples(rate);
  std::span<const float> all(pcm);
  // The last part may be shorter: 10000 samples at 16000 Hz go out as 4000, 4000 and 2000.
  for (std::size_t at = 0; at < all.size(); at += chunk) {
    auto part = all.subspan(at, std::min(chunk, all.size() - at));
    if (!sender->send(ai_ws_cmd::PcmFrame{encode_pcm_f32le(part)})) co_return kChannelClosed;
  }
  // Set only once every frame has been accepted, so the caller can go on to the stream end as if
  // the stream had never broken.
  voice_flags::live_stream_broken.store(false);
  voice_flags::live_stream_started.store(true);
  co_return std::nullopt;
}

}  // namespace

// A quarter of a second of samples, but at least 1600: 48000 Hz gives 12000, while 4000 Hz gives
// 1000 and is raised to 1600. The floor also keeps the step of the replay loop from being 0 at
// rates under 4, which would never end.
std::size_t replay_chunk_samples(std::uint32_t rate) {
  std::size_t quarter = rate / 4;
  return quarter > 1600 ? quarter : 1600;
}

// Codes other than NO_SPEECH share the general message, and routes other than dictation report as
// assistant.
json voice_error_payload(const std::string& code, const std::string& route) {
  std::string message = code == "NO_SPEECH" ? "No speech was recorded. Please retry while speaking more clearly."
                                            : "Something went wrong on our end. Please try again.";
  return json{{"type", "error"},
              {"code", code},
              {"message", message},
              {"processing_mode", is_dictation(route) ? "dictation" : "assistant"}};
}

asio::awaitable<Result<json>> finish_live_voice_stream(TurnContextInputs in) {
  // A finish that finds a request pending joins its wait instead of ending the stream a second
  // time.
  if (voice_request_pending()) co_return co_await await_voice_response();
  // A broken stream is let through even if it is not marked as started, because the replay below
  // can rebuild it from the buffer.
  if (!voice_flags::live_stream_started.load() && !voice_flags::live_stream_broken.load())
    co_return fail("No live voice stream");
  set_active_voice_route(in.route);
  // The realtime turn consumes this copy. The shared buffer stays filled until an outcome is
  // final, since the backend replay reads it again.
  std::vector<float> pcm = copy_buffer();
  std::uint32_t rate = stream_rate();

  // Realtime route.
  auto rt = live_realtime_route();
  bool rt_on = rt.enabled && rt.enabled();
  if (rt_on && !pcm.empty() && rt.run_ephemeral_voice_turn) {
    Result<json> r = co_await rt.run_ephemeral_voice_turn(std::move(pcm), in, rate);
    if (r.ok()) {
      clear_three_flags();
      empty_buffer();
      log_out("[ai_ws] live voice finished via ephemeral desktop\xE2\x86\x92OpenAI");
      co_return r;
    }
    const std::string& e = r.error();
    rt_flags::ephemeral_turn_active.store(false);
    // Both prefixes are tested at the start of the text and before the search for codes, so an
    // abort or finalize error that merely mentions NO_SPEECH is not taken for an empty turn.
    if (e.rfind(kRealtimeAbortPrefix, 0) == 0) {
      // Aborted (time-out, guard, account change): the abort has already cancelled the live voice.
      clear_three_flags();
      empty_buffer();
      log_out("[ai_ws] realtime turn aborted \xE2\x80\x94 not finalised");
      co_return fail(e.substr(std::string(kRealtimeAbortPrefix).size()));
    }
    if (e.rfind(kFinalizePrefix, 0) == 0) {
      // The turn itself was completed, so falling through to the backend would run it twice. The
      // live voice, the answer stream and the socket are all shut down instead, and the caller
      // gets the text after the prefix.
      cancel_live_voice();
      if (in.app) cancel_answer_stream(*in.app);
      (void)shutdown_ai_ws();
      log_out("[ai_ws] finalization failed; completed Realtime turn will not be replayed");
      co_return fail(e.substr(std::string(kFinalizePrefix).size()));
    }
    // The codes may stand anywhere in the error text; NO_SPEECH wins if both occur. Any other text
    // leaves the pointer null and leads to the backend fallback.
    const char* code = e.find("NO_SPEECH") != std::string::npos              ? "NO_SPEECH"
                       : e.find("SOMETHING_WENT_WRONG") != std::string::npos ? "SOMETHING_WENT_WRONG"
                                                                             : nullptr;
    if (code) {
      clear_three_flags();
      empty_buffer();
      if (auto sender = ai_ws_command_sender(); sender.ok()) sender->send(ai_ws_cmd::CancelStream{});
      log_out(std::string(code) == "NO_SPEECH"
                  ? "[ai_ws] ephemeral NO_SPEECH"
                  : "[ai_ws] ephemeral empty turn \xE2\x80\x94 Something went wrong (no nudge)");
      // Returned as a successful result carrying an error payload, so callers must look at its
      // "type" and not only at ok().
      co_return Result<json>(voice_error_payload(code, in.route));
    }
    log_out(fmt::format("[ai_ws] ephemeral path failed ({}) \xE2\x80\x94 falling back to Edge Realtime", e));
    // Forces the replay below even when the socket is ready, so the backend receives the whole
    // recording on a fresh stream.
    voice_flags::live_stream_broken.store(true);
  } else if (rt_on && pcm.empty()) {
    log_out("[ai_ws] no local PCM for ephemeral \xE2\x80\x94 Edge path only");
  }

  // Backend route.
  if (voice_flags::live_stream_broken.load() || !ai_ws_ready()) {
    log_out("[ai_ws] live stream broken/offline \xE2\x80\x94 reconnecting and replaying PCM");
    if (auto err = co_await replay(in)) co_return fail(*err);
  }

  json message = json::object();
  message["type"] = "voice_stream_end";
  message["route"] = in.route;
  message["stream"] = true;
  message["trail_ms"] = 0u;
  message["fields"] = build_turn_context(in);
  // The claim comes before the send, so a second request is refused before it can put a stream end
  // on the socket.
  if (auto c = claim_voice_request(); !c.ok()) co_return fail(c.error());
  // The receiving end is taken before the message is handed over, so a fast reply is never lost.
  auto response = take_voice_response();
  if (!response.ok()) co_return fail(response.error());
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) {
    // From the claim on, a failed send must also complete the request, or it would stay pending
    // with no reply to come.
    complete_voice_request(fail(sender.error()));
    co_return fail(sender.error());
  }
  if (!sender->send(ai_ws_cmd::StreamEnd{std::move(message)})) {
    complete_voice_request(fail(kChannelClosed));
    clear_three_flags();
    co_return fail(kChannelClosed);
  }
  // The channel has accepted the stream end, so the recording is no longer needed for a replay and
  // is freed before the wait, not after it.
  clear_three_flags();
  empty_buffer();
  log_out("[ai_ws] live voice stream end \xE2\x80\x94 awaiting Edge pipeline");
  co_return co_await await_taken_response(std::move(response.value()));
}

}  // namespace talvenor
