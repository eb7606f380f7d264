// The realtime session of a hold: opened while the chord is held with a pooled key, fed the hold's audio,
// committed and answered at the release, pruned and kept for the next turn of the same route.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/hold_rt_slot.h"
#include "ai_session/live_stream.h"
#include "ai_session/realtime_keys.h"
#include "ai_session/streamed_answer.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "realtime/realtime_cost.h"
#include "realtime/rt_protocol.h"
#include "realtime/rt_sessions.h"
#include "realtime/rt_turn_state.h"
#include "settings/user_settings.h"
#include "context/screen_capture.h"
#include "text/transcript_filter.h"

namespace talvenor {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Text of nothing but whitespace gives an empty string. For " ab ", b is 1 and the last kept index
// is 2, so the length is 2 - 1 + 1 = 2.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

// A timer error lands in `ec` instead of being thrown, so a cancelled wait just ends early.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True once a newer hold has taken over the generation counter or the live stream has stopped.
// Both can happen during any wait, so the opening task asks again at several points.
bool superseded(std::uint64_t generation) {
  return rt_flags::hold_session_generation.load() != generation || !voice_flags::live_stream_active.load();
}

// Follows up to three keys into nested objects. A missing key, a non-object on the way and a
// non-string at the end all give an empty string; use `has_str_at` where absent and empty must be
// told apart.
std::string str_at(const json& ev, const char* a, const char* b = nullptr, const char* c = nullptr) {
  const json* cur = &ev;
  for (const char* k : {a, b, c}) {
    if (!k) break;
    if (!cur->is_object()) return {};
    auto it = cur->find(k);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

bool has_str_at(const json& ev, const char* a, const char* b, const char* c) {
  if (!ev.is_object()) return false;
  auto x = ev.find(a);
  if (x == ev.end() || !x->is_object()) return false;
  auto y = x->find(b);
  if (y == x->end() || !y->is_object()) return false;
  auto z = y->find(c);
  return z != y->end() && z->is_string();
}

// The closed flag is shared with the session built on this socket, so raising it first marks that
// session closed before its queues go away.
void drop_socket(const std::shared_ptr<RtSocket>& s) {
  s->closed->store(true);
  s->commands->close();
  s->events->discard();
  s->shutdown();
}

// Runs one turn on an open session: commits the audio, then reads events until the response is
// done. `st` gathers text, tools, transcript and usage. A failure returns at once; a finished turn
// clears the input buffer and leaves the socket open for the next one.
asio::awaitable<Result<RealtimeTurnResult>> hold_turn_body(std::shared_ptr<HoldRtSessionImpl> s, AppHandle* app,
                                                           std::string context, bool dictation, bool keep_items) {
  auto d = realtime_session_durations();
  auto& sock = *s->socket;
  auto push = [&](json e) { sock.commands->push(std::move(e)); };
  std::string ctx = trim(context);
  // An assistant turn gets the context as its own conversation item, ahead of the commit.
  // Dictation carries it inside the response request instead.
  if (!ctx.empty() && !dictation) {
    push(send_context_item(ctx));
    log_out(fmt::format("[openai_rt] hold-rt injected release context ({}c)", ctx.size()));
  }
  push(json{{"type", "input_audio_buffer.commit"}});
  // Dictation must wait here: its response request names the recording's item ID, which is known
  // only when the commit is acknowledged.
  if (!dictation) push(send_response_create(s->parallel_tool_calls));
  RtTurnState st;
  st.app = app;
  st.dictation = dictation;
  st.usage.model = s->model;
  std::vector<std::string> turn_items;
  std::optional<std::string> committed, response_id;
  auto add_item = [&](const std::string& id) {
    if (!id.empty() && std::find(turn_items.begin(), turn_items.end(), id) == turn_items.end()) turn_items.push_back(id);
  };
  auto deadline = Clock::now() + d.session;
  // Captures `committed` by reference, so it is false until the commit is acknowledged and then
  // matches that item alone. This keeps a late transcript of an earlier recording out of this
  // turn.
  std::function<bool(const json&)> of_this_recording = [&committed](const json& ev) {
    return committed && str_at(ev, "item_id") == *committed;
  };
  for (;;) {
    if (auto t = realtime_turn_abort_text()) co_return fail(*t);
    if (Clock::now() >= deadline) co_return fail("OpenAI Realtime hold session timed out");
    // Waits at most `d.read`, so the abort and deadline checks above run regularly even when the
    // server is silent. An empty result on a queue that has not ended only means that nothing came
    // in time.
    auto in = co_await sock.events->pop(d.read);
    if (!in) {
      if (sock.events->ended()) co_return fail("OpenAI Realtime hold session timed out");
      continue;
    }
    if (in->end) co_return fail("OpenAI Realtime hold session timed out");
    const json& ev = in->event;
    std::string type = json_type(ev);
    // Dictation follows one response only; events of any other response on this connection are
    // dropped before they can reach `st`.
    if (dictation && type.rfind("response.", 0) == 0) {
      if (type == "response.created") {
        // With "item_7" committed, a response whose metadata names "item_7" is taken, and one that
        // names "item_3" is not. A response without that metadata is taken only while nothing has
        // been committed yet.
        bool ours = has_str_at(ev, "response", "metadata", "dictation_audio_item")
                        ? (committed && *committed == str_at(ev, "response", "metadata", "dictation_audio_item"))
                        : !committed;
        if (ours) response_id = str_at(ev, "response", "id");
        continue;
      }
      // Streaming events carry the ID at the top level, while the closing events carry it inside
      // `response`.
      std::string rid = str_at(ev, "response_id");
      if (rid.empty()) rid = str_at(ev, "response", "id");
      if (!response_id || rid != *response_id) continue;
    }
    if (type == "input_audio_buffer.committed") {
      committed = str_at(ev, "item_id");
      add_item(*committed);
      if (dictation) {
        if (committed->empty()) co_return fail("Committed recording has no item ID");
        push(build_dictation_response(s->parallel_tool_calls, ctx, *committed));
      }
    }
    // Collects the items created during the turn for the pruning at its end. Events without a
    // nested item give an empty ID, which `add_item` drops, as it does duplicates.
    if (type.rfind("conversation.item.", 0) == 0) add_item(str_at(ev, "item", "id"));
    if (type == "error") {
      // The deletes sent at the end of a turn can be answered with an error during the next one;
      // such an error must not fail that turn.
      if (is_ignorable_prune_error(ev)) continue;
      std::string msg = str_at(ev, "error", "message");
      bool present = ev.is_object() && ev.contains("error") && ev["error"].is_object() &&
                     ev["error"].contains("message") && ev["error"]["message"].is_string();
      // The branch below is empty because `handle_call_event` does its work in the condition; true
      // means the event is used up.
      co_return fail("OpenAI Realtime error: " + (present ? msg : std::string("unknown")));
    } else if (handle_call_event(st, ev, type)) {
    } else if (is_transcription_event(type)) {
      if (of_this_recording(ev)) on_transcription_event(st, ev, type);
    } else if (type == "response.done" || type == "response.cancelled") {
      end_response(st, ev, sock);
      // When the model asked to see the screen, the picture is sent as a further request and the
      // loop waits for a second response. If the processor is not Enhanced or the capture fails,
      // the turn finishes with what it has.
      if (take_screen_inspection(st, false)) {
        if (app && is_enhanced_processor(*app)) {
          if (auto jpeg = capture_screen_jpeg_base64()) {
            send_screen_answer_request(st, sock, *jpeg, true, s->parallel_tool_calls);
            continue;
          }
        } else {
          log_out("[CTX] inspect_screen blocked \xE2\x80\x94 Enhanced processor required");
        }
      }
      log_out(fmt::format("[openai_rt] hold-rt done tools={} {} text={}c transcript={}c", st.tool_calls.size(),
                          tool_names(st.tool_calls), st.text.size(), st.transcript.size()));
      // The transcript may complete after the response does, so it gets a bounded extra wait. When
      // that runs out, the text from the partial events is used.
      if (!st.transcript_done && s->route != "dictation") {
        co_await wait_for_transcript(sock, st, d.transcript_wait, d.transcript_read, of_this_recording, false);
        if (!st.transcript_done) log_out("[openai_rt] hold-rt transcript completion still pending; using best delta");
      }
      // Counts the turn, stopping at UINT32_MAX instead of wrapping to 0, and discards queued
      // events so that the next turn does not read this one's leftovers.
      auto bump = [&] {
        auto n = s->turns_used.load();
        if (n != UINT32_MAX) s->turns_used.store(n + 1);
        sock.events->discard();
      };
      std::string tr = trim(st.transcript);
      // Without a usable transcript, the turn survives only if it has content of its own.
      // Otherwise it ends as NO_SPEECH before any usage is stored, though it still counts as a
      // turn.
      if (tr.empty() || is_stt_garbage(st.transcript)) {
        if (!turn_has_content(st)) {
          log_out("[openai_rt] hold-rt NO_SPEECH \xE2\x80\x94 discarding hallucinated tools");
          push(json{{"type", "input_audio_buffer.clear"}});
          bump();
          co_return fail("NO_SPEECH");
        }
        log_out("[openai_rt] hold-rt STT empty/garbage but tools/text present \xE2\x80\x94 keeping turn");
        if (is_stt_garbage(st.transcript)) st.transcript.clear();
      }
      store_response_usage(s->model, s->processor, st.usage);
      push(json{{"type", "input_audio_buffer.clear"}});
      // Dictation removes just its recording from the conversation. An assistant turn removes
      // every item it collected, unless the caller keeps them as context for a later turn. The
      // `event_id` lets an error reply be matched to its delete.
      if (dictation) {
        if (committed && !committed->empty())
          push(json{{"type", "conversation.item.delete"}, {"item_id", *committed}, {"event_id", "dictation-prune-" + *committed}});
      } else if (!keep_items) {
        for (const auto& id : turn_items)
          push(json{{"type", "conversation.item.delete"}, {"item_id", id}, {"event_id", "assistant-prune-" + id}});
      }
      bump();
      co_return build_result(st, s->model);
    }
  }
}

// `co_spawn` has to pass on a default-constructed value when the coroutine throws; an optional
// always has one, whatever `Result` offers.
asio::awaitable<std::optional<Result<RealtimeTurnResult>>> hold_turn_on_strand(std::shared_ptr<HoldRtSessionImpl> s,
                                                                               AppHandle* app, std::string context,
                                                                               bool dictation, bool keep) {
  co_return co_await hold_turn_body(std::move(s), app, std::move(context), dictation, keep);
}

}  // namespace

// The flag is raised even when the session has no socket or is of another implementation, so
// callers see it as closed either way.
void close_hold_rt_session(HoldRtSession& s) {
  s.closed->store(true);
  if (auto* impl = dynamic_cast<HoldRtSessionImpl*>(&s))
    if (impl->socket) drop_socket(impl->socket);
}

// Audio for a session that cannot take it is dropped silently. Otherwise it is converted to 24 kHz
// 16-bit PCM and queued as append events in the order recorded.
void send_realtime_audio(HoldRtSession& s, std::span<const float> samples, std::uint32_t rate) {
  auto* impl = dynamic_cast<HoldRtSessionImpl*>(&s);
  if (!impl || !impl->socket || !s.usable() || samples.empty()) return;
  auto bytes = resample_to_pcm16_24k(samples, rate);
  for (auto& e : append_events(bytes)) impl->socket->commands->push(std::move(e));
}

void clear_realtime_audio(HoldRtSession& s) {
  auto* impl = dynamic_cast<HoldRtSessionImpl*>(&s);
  if (impl && impl->socket) impl->socket->commands->push(json{{"type", "input_audio_buffer.clear"}});
}

// Returns at once. The detached task keeps a raw pointer to `app`, which must outlive it; the
// route is copied into the coroutine.
void open_hold_rt_session(AppHandle& app, const std::string& route, std::uint64_t generation) {
  asio::co_spawn(runtime(), open_hold_rt_session_task(&app, route, generation), asio::detached);
}

// Takes a pooled key, connects, waits until the socket is ready and then hands the session to the
// live stream. Failures are not reported to the caller: the hold simply goes on without a session.
asio::awaitable<void> open_hold_rt_session_task(AppHandle* app, std::string route_in, std::uint64_t generation) {
  auto d = realtime_session_durations();
  std::string route = canonical_route(route_in);
  prime_ephemeral_key_pool(app, route);
  auto key_deadline = Clock::now() + d.hold_key_wait;
  std::optional<json> reply;
  for (;;) {
    // Asked before the take, so that an abandoned hold does not use up a key. The take comes
    // before the deadline check, so even a wait of zero makes one attempt.
    if (superseded(generation)) co_return;
    if ((reply = take_pooled_key(route))) break;
    if (Clock::now() >= key_deadline) {
      log_out(fmt::format("[ai_ws] hold-rt skipped \xE2\x80\x94 no {} yet", kEphemeralKeyPrefix));
      co_return;
    }
    co_await sleep_for(d.hold_key_poll);
  }
  // The pool has just lost a key. Priming comes before the next check so that an aborted opening
  // asks for a replacement too.
  prime_ephemeral_key_pool(app, route);
  if (superseded(generation)) {
    log_out(fmt::format("[ai_ws] hold-rt aborted after take (superseded) \xE2\x80\x94 {} discarded", kEphemeralKeyPrefix));
    co_return;
  }
  auto key = parse_mint_reply(*reply, app);
  if (!key.ok()) co_return;
  auto failed = [](const std::string& e) { log_out("[ai_ws] hold-rt open failed: " + e); };
  std::string model = trim(key->model), k = trim(key->ephemeral_key);
  if (model.empty() || k.size() < 3 || k.rfind(kEphemeralKeyPrefix, 0) != 0) {
    failed("bad mint for hold session");
    co_return;
  }
  auto req = realtime_socket_request(realtime_endpoint(), model, k);
  if (!req.ok()) {
    failed(req.error());
    co_return;
  }
  auto sock = co_await connect_realtime(*req, d.connect, true);
  if (!sock.ok()) {
    failed(sock.error());
    co_return;
  }
  auto s = sock.value();
  auto ready_deadline = Clock::now() + d.hold_ready_wait;
  for (;;) {
    if (s->ready->load()) break;
    if (s->closed->load()) {
      // No session owns the socket yet, so each failing exit from this loop has to drop it here.
      drop_socket(s);
      failed("OpenAI Realtime hold session closed before ready");
      co_return;
    }
    if (Clock::now() >= ready_deadline) {
      drop_socket(s);
      failed("OpenAI Realtime hold session ready timeout");
      co_return;
    }
    co_await sleep_for(d.hold_ready_poll);
  }
  // Queued ahead of the hold's audio, so the first turn starts from an empty input buffer.
  s->commands->push(json{{"type", "input_audio_buffer.clear"}});
  log_out("[openai_rt] hold session ready \xE2\x80\x94 streaming PCM mid-hold");
  auto session = std::make_shared<HoldRtSessionImpl>();
  session->parallel_tool_calls = key->processor == "Enhanced" && is_mini_model(model);
  if (session->parallel_tool_calls) log_out("[openai_rt] hold-rt parallel_tool_calls enabled");
  session->model = model;
  session->processor = key->processor;
  // A blank route counts as "assistant", and a reply without a positive expiry time is taken to
  // last 120 seconds from now.
  session->route = trim(key->route).empty() ? "assistant" : key->route;
  session->key_expires_at = key->expires_at > 0 ? key->expires_at : unix_now_secs() + 120;
  // The flags are shared with the socket, not copied, so the session sees a closed connection
  // without asking the socket.
  session->ready = s->ready;
  session->closed = s->closed;
  session->socket = s;
  // Connecting and getting ready may have outlasted the hold; such a session is closed before the
  // live stream can see it.
  if (superseded(generation)) {
    close_hold_rt_session(*session);
    log_out("[ai_ws] hold-rt opened then aborted (superseded)");
    co_return;
  }
  bool live;
  {
    auto& ls = live_stream_state();
    // Held across the whole handover, so code that takes the same lock cannot change the buffered
    // audio meanwhile. The callback lets the generation be checked once more at the moment of
    // going live.
    std::lock_guard lock(ls.buffer_mu);
    live = go_live_hold_rt(session, ls.live_pcm_buffer, ls.live_sample_rate.load(),
                           [generation] { return !superseded(generation); });
  }
  if (live) log_out("[ai_ws] hold-rt live \xE2\x80\x94 mid-hold PCM \xE2\x86\x92 OpenAI");
}

// The turn runs on the socket's strand, so its steps do not overlap with other work there. The
// caller must keep `app` alive until the turn returns. A null session, or one of another type,
// fails with the timeout text.
asio::awaitable<Result<RealtimeTurnResult>> run_hold_rt_turn(HoldRtHandle session, AppHandle& app, std::string context,
                                                             bool dictation, bool keep_assistant_items) {
  auto s = std::dynamic_pointer_cast<HoldRtSessionImpl>(session);
  if (!s || !s->socket) co_return fail("OpenAI Realtime hold session timed out");
  std::optional<Result<RealtimeTurnResult>> out = co_await asio::co_spawn(
      s->socket->strand, hold_turn_on_strand(s, &app, std::move(context), dictation, keep_assistant_items),
      asio::use_awaitable);
  // Always filled here: the wrapper returns a value, and an exception would have left through the
  // `co_await`.
  co_return std::move(*out);
}

// Fills the port through which the session code reaches this implementation, before the key hooks
// and the live route are installed. The live route also gets the callback that clears the previous
// turn's cost.
void install_realtime_route(bool route_on) {
  RealtimeSessionPort port;
  port.open_hold_rt_session = [](AppHandle& app, const std::string& route, std::uint64_t gen) {
    open_hold_rt_session(app, route, gen);
  };
  port.close_hold_rt_session = [](HoldRtSession& s) { close_hold_rt_session(s); };
  port.send_realtime_audio = [](HoldRtSession& s, std::span<const float> x, std::uint32_t rate) {
    send_realtime_audio(s, x, rate);
  };
  port.clear_realtime_audio = [](HoldRtSession& s) { clear_realtime_audio(s); };
  port.run_hold_rt_turn = [](HoldRtHandle s, AppHandle& app, std::string ctx, bool dictation, bool keep) {
    return run_hold_rt_turn(std::move(s), app, std::move(ctx), dictation, keep);
  };
  port.run_realtime_turn = [](MintedKey key, std::vector<float> pcm, std::uint32_t rate, bool dictation,
                              std::string ctx, AppHandle& app) {
    return run_realtime_turn(std::move(key), std::move(pcm), rate, dictation, std::move(ctx), app);
  };
  set_realtime_session_port(std::move(port));
  install_realtime_key_hooks();
  install_live_realtime_route([] { reset_turn_cost(); }, route_on);
}

}  // namespace talvenor
