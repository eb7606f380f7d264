// A realtime turn on a session of its own: connect with the short-lived key, send the whole recording,
// let the model answer through its tools, collect text, calls and transcript, close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/hold_rt_slot.h"
#include "ai_session/streamed_answer.h"
#include "lib/log.h"
#include "realtime/realtime_cost.h"
#include "realtime/rt_protocol.h"
#include "realtime/rt_sessions.h"
#include "realtime/rt_turn_state.h"
#include "settings/backend_config.h"
#include "context/screen_capture.h"
#include "text/transcript_filter.h"

namespace talvenor {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// Each mutex guards the global declared after it. The accessors copy under the lock, so turn_body
// keeps the durations it fetched at its start even if the setter runs during the turn.
std::mutex g_dur_mu;
RealtimeSessionDurations g_durations;
std::mutex g_endpoint_mu;
std::string g_endpoint;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

std::string error_message(const json& ev) {
  // Anything but an error object with a string message comes out as "unknown", so reporting a
  // failure does not throw on a missing or oddly typed member.
  if (ev.is_object())
    if (auto e = ev.find("error"); e != ev.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
  return "unknown";
}

// A session of its own hears only its own recording.
const std::function<bool(const json&)>& every_event() {
  // wait_for_transcript holds its filter by reference across suspensions, so the function has to
  // outlive the call; a static does.
  static const std::function<bool(const json&)> all = [](const json&) { return true; };
  return all;
}

// Lets the writer finish what is queued, then closes the socket (not awaited by a failed turn).
asio::awaitable<void> release_socket(std::shared_ptr<RtSocket> s) {
  s->commands->close();
  asio::steady_timer t(s->strand);
  // The writer gets up to 100 rounds of 20 ms, about 2 seconds; then the socket is shut down
  // whether or not writer_done was set.
  for (int i = 0; i < 100 && !s->writer_done->load(); ++i) {
    t.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    // redirect_error puts a timer error into ec instead of throwing, so the shutdown below is
    // still reached.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s->shutdown();
}

// The turn as one event loop, run on the socket's strand. The flags mark its stages: session
// ready, audio queued, writer flushed, response requested, turn done. Each pass checks for an
// abort, deals with a due flush or acknowledgement deadline, then takes one event. Errors leave at
// once through failing; a stream that ends without an error or a spent session deadline only
// leaves the loop, and the checks after it judge what was collected.
asio::awaitable<Result<RealtimeTurnResult>> turn_body(std::shared_ptr<RtSocket> sock, MintedKey key, std::string model,
                                                      std::vector<float> pcm, std::uint32_t rate, bool dictation,
                                                      std::string context, AppHandle* app) {
  auto d = realtime_session_durations();
  RtTurnState st;
  st.app = app;
  st.dictation = dictation;
  st.usage.model = model;
  bool parallel = key.processor == "Enhanced" && is_mini_model(model);
  if (parallel) log_out("[openai_rt] parallel_tool_calls enabled (Enhanced model)");
  // commit_sent goes back to false once a response is requested, which switches off the
  // acknowledgement deadline.
  bool session_ready = false, audio_queued = false, flush_pending = false, commit_sent = false,
       response_requested = false, turn_done = false;
  std::optional<Clock::time_point> ack_deadline;
  // Compared only between passes, so a flush or transcript wait already under way can carry the
  // turn past it.
  auto session_deadline = Clock::now() + d.session;
  std::string ctx = trim(context);
  auto push = [&](json e) { sock->commands->push(std::move(e)); };
  // The socket is released in a detached coroutine, so the caller gets the error without sitting
  // through the writer's grace period; the shared_ptr passed along keeps the socket alive until
  // then.
  auto failing = [&](std::string e) -> Result<RealtimeTurnResult> {
    asio::co_spawn(sock->strand, release_socket(sock), asio::detached);
    return fail(std::move(e));
  };
  // Dictation puts its context and the recording's item id into the request itself. An assistant
  // turn needs neither here: its context was queued as an item ahead of the audio.
  auto request_response = [&](const std::string& item_id) {
    if (dictation) push(build_dictation_response(false, ctx, item_id));
    else push(send_response_create(parallel));
  };

  while (!turn_done && Clock::now() < session_deadline) {
    if (auto t = realtime_turn_abort_text()) co_return failing(*t);
    // The acknowledgement clock starts only after flush_writer returns, so time spent getting a
    // long recording out does not count against the acknowledgement.
    if (flush_pending) {
      flush_pending = false;
      co_await flush_writer(*sock, d.flush_wait);
      commit_sent = true;
      ack_deadline = Clock::now() + (dictation ? d.ack_dictation : d.ack_assistant);
      log_out("[openai_rt] writer flushed \xE2\x80\x94 waiting input_audio_buffer.committed");
    }
    if (commit_sent && !response_requested && ack_deadline && Clock::now() >= *ack_deadline) {
      // Dictation cannot go on without the acknowledgement, because the item id comes with it. An
      // assistant turn can, so it asks for the answer anyway.
      if (dictation) co_return failing("OpenAI did not acknowledge the current recording");
      log_out("[openai_rt] commit ack slow \xE2\x80\x94 response.create anyway");
      request_response("");
      commit_sent = false;
      response_requested = true;
    }
    // Shortens the read so that it ends just after the acknowledgement deadline. The cast drops
    // fractions: with 250.4 ms left it gives 250, and the added millisecond makes 251, so the next
    // pass finds the deadline reached instead of waking a little early.
    auto wait = d.read;
    if (commit_sent && !response_requested && ack_deadline)
      wait = std::min<std::chrono::milliseconds>(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(*ack_deadline - Clock::now()) +
                    std::chrono::milliseconds(1));
    auto in = co_await sock->events->pop(wait);
    json ev;
    if (!in) {
      // An ended queue leaves the loop; a read that merely timed out starts the next pass, where
      // abort and deadlines are looked at again.
      if (sock->events->ended()) break;
      if (session_ready && !audio_queued) ev = json{{"type", "_tick"}};
      else continue;
    } else if (in->end) {
      if (!in->error.empty()) co_return failing("OpenAI Realtime read: " + in->error);
      break;
    } else {
      ev = std::move(in->event);
    }
    std::string type = json_type(ev);
    if (is_transcription_event(type)) {
      // Transcript text and its usage are collected at whatever stage they arrive, not only after
      // the response was requested.
      on_transcription_event(st, ev, type);
    } else if (type == "session.created" || type == "session.updated") {
      if (!session_ready) {
        session_ready = true;
        log_out("[openai_rt] session ready (ephemeral)");
      }
    } else if (type == "error") {
      co_return failing("OpenAI Realtime error: " + error_message(ev));
    }
    if (session_ready && !audio_queued) {
      // The order matters: context first, so it precedes the recording in the conversation; then a
      // clear, so the commit covers this recording's chunks and nothing left in the buffer.
      // Dictation skips the item because its context travels in the response request.
      if (!dictation && !ctx.empty()) push(send_context_item(ctx));
      push(json{{"type", "input_audio_buffer.clear"}});
      auto bytes = resample_to_pcm16_24k(pcm, rate);
      for (auto& e : append_events(bytes)) push(std::move(e));
      push(json{{"type", "input_audio_buffer.commit"}});
      audio_queued = true;
      flush_pending = true;
      log_out(fmt::format("[openai_rt] audio append+commit queued bytes={} @{}\xE2\x86\x92{}Hz", bytes.size(), rate, 24000));
      continue;
    }
    if (!audio_queued) continue;
    if (type == "input_audio_buffer.committed") {
      // After a slow acknowledgement the response may already have been requested; a second
      // request for the same recording must not follow.
      if (response_requested) continue;
      log_out("[openai_rt] buffer committed \xE2\x80\x94 response.create");
      std::string item_id = ev.value("item_id", json()).is_string() ? ev["item_id"].get<std::string>() : "";
      if (dictation && item_id.empty()) co_return failing("Committed recording has no item ID");
      request_response(item_id);
      commit_sent = false;
      response_requested = true;
    } else if (handle_call_event(st, ev, type)) {
    } else if (type == "response.done" || type == "response.cancelled") {
      // Runs before the inspection check because the finished response may itself carry the
      // inspect_screen call that sets the request flag.
      end_response(st, ev, *sock);
      if (take_screen_inspection(st, true)) {
        // The screen goes to the speech provider only with the "Enhanced" processor.
        auto jpeg = app ? inspect_screen_capture(*app) : std::nullopt;
        if (!jpeg) {
          // Without an image no second response is requested, and the turn ends with the calls it
          // has.
          log_out("[openai_rt] inspect_screen \xE2\x80\x94 no jpeg, finishing");
        } else {
          log_out("[openai_rt] inspect_screen \xE2\x86\x92 native input_image");
          send_screen_answer_request(st, *sock, *jpeg, false, parallel);
          // Stays in the loop for the response about the image. Its end finishes the turn, since
          // take_screen_inspection returns true only once.
          continue;
        }
      }
      std::string status;
      if (auto r = ev.find("response"); r != ev.end() && r->is_object())
        if (auto s = r->find("status"); s != r->end() && s->is_string()) status = s->get<std::string>();
      log_out(fmt::format("[openai_rt] response.done status={} tools={} text={}c transcript={}c", status,
                          tool_names(st.tool_calls), st.text.size(), st.transcript.size()));
      // The transcript can complete after the response does, so its events get a bounded extra
      // wait; if that runs out, the text gathered from deltas is kept.
      if (!st.transcript_done && key.route != "dictation") {
        co_await wait_for_transcript(*sock, st, d.transcript_wait, d.transcript_read, every_event(), true);
        if (!st.transcript_done) log_out("[openai_rt] transcript completion still pending after wait; using best delta");
      }
      turn_done = true;
    }
  }

  // Closing: the writer writes what is queued, then the socket goes.
  co_await release_socket(sock);

  // Checked from the earliest stage on, so the error names how far the turn got before the loop
  // ended.
  if (!audio_queued) co_return fail("OpenAI Realtime session never became ready");
  if (!response_requested) co_return fail("OpenAI Realtime never started a response");
  bool content = turn_has_content(st);
  std::string tr = trim(st.transcript);
  // With no usable transcript, the turn survives only if it produced text or one of the calls
  // turn_has_content lists. A garbage transcript is then cleared, so it is not returned as the
  // user's words.
  if (tr.empty() || is_stt_garbage(tr)) {
    if (!content) {
      log_out("[openai_rt] NO_SPEECH \xE2\x80\x94 discarding hallucinated tools");
      co_return fail("NO_SPEECH");
    }
    std::string head = st.transcript.substr(0, 40);
    log_out(fmt::format("[openai_rt] STT empty/garbage but tools/text present \xE2\x80\x94 keeping turn (stt={})",
                        json(head).dump()));
    if (is_stt_garbage(st.transcript)) st.transcript.clear();
  }
  std::string text = screen_narration_filter(st.text);
  // Catches text that counted as content above but that the narration filter reduces to nothing.
  if (st.tool_calls.empty() && text.empty() && trim(st.transcript).empty())
    co_return fail("OpenAI Realtime returned empty turn");
  // Reached only by a turn that passed the checks above; one that failed earlier stores no usage
  // here.
  store_response_usage(model, key.processor, st.usage);
  co_return build_result(st, model);
}

// The optional gives co_spawn a default-constructible result, which Boost.Asio needs to complete
// the operation when the coroutine throws.
asio::awaitable<std::optional<Result<RealtimeTurnResult>>> turn_on_strand(std::shared_ptr<RtSocket> sock, MintedKey key,
                                                                          std::string model, std::vector<float> pcm,
                                                                          std::uint32_t rate, bool dictation,
                                                                          std::string context, AppHandle* app) {
  co_return co_await turn_body(std::move(sock), std::move(key), std::move(model), std::move(pcm), rate, dictation,
                               std::move(context), app);
}

}  // namespace

RealtimeSessionDurations realtime_session_durations() {
  std::lock_guard lock(g_dur_mu);
  return g_durations;
}
void set_realtime_session_durations(const RealtimeSessionDurations& d) {
  std::lock_guard lock(g_dur_mu);
  g_durations = d;
}

std::string realtime_endpoint() {
  {
    std::lock_guard lock(g_endpoint_mu);
    if (!g_endpoint.empty()) return g_endpoint;
  }
  return realtime_base_url();
}
void set_realtime_endpoint_for_tests(std::string base_url) {
  std::lock_guard lock(g_endpoint_mu);
  g_endpoint = std::move(base_url);
}

// Checks the key and trims the recording before any connection is opened, then hands the turn to
// the socket's strand. The app is passed on as a pointer, so it must outlive the awaited turn.
asio::awaitable<Result<RealtimeTurnResult>> run_realtime_turn(MintedKey key, std::vector<float> pcm, std::uint32_t rate,
                                                              bool dictation, std::string context, AppHandle& app) {
  auto d = realtime_session_durations();
  std::string model = trim(key.model);
  if (model.empty()) co_return fail("Realtime mint missing model");
  std::string k = trim(key.ephemeral_key);
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  if (k.size() < 3 || k.rfind(kEphemeralKeyPrefix, 0) != 0) co_return fail("Realtime mint missing ephemeral key");
  // Keeps the last 90 seconds. At 16000 Hz the cap is 1,440,000 samples, so a 100-second recording
  // of 1,600,000 loses its first 160,000. A rate of 0 counts as 1, giving a cap of 90 samples. The
  // 64-bit product cannot overflow for a 32-bit rate.
  std::uint64_t cap = static_cast<std::uint64_t>(rate == 0 ? 1 : rate) * 90;
  if (pcm.size() > cap) {
    log_out(fmt::format("[openai_rt] truncating PCM {} \xE2\x86\x92 {} samples (~90s)", pcm.size(), cap));
    pcm.erase(pcm.begin(), pcm.end() - static_cast<std::ptrdiff_t>(cap));
  }
  auto req = realtime_socket_request(realtime_endpoint(), model, k);
  if (!req.ok()) co_return fail(req.error());
  auto sock = co_await connect_realtime(*req, d.connect, false);
  if (!sock.ok()) co_return fail(sock.error());
  auto s = sock.value();
  // Events, timers and turn state are handled on the socket's strand, while this coroutine waits
  // on its own executor for the result.
  std::optional<Result<RealtimeTurnResult>> out = co_await asio::co_spawn(
      s->strand, turn_on_strand(s, std::move(key), model, std::move(pcm), rate, dictation, std::move(context), &app),
      asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace talvenor
