// The hold session's slot and the ephemeral voice turn at the release.
#include "ai_session/hold_rt_slot.h"

#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/live_stream.h"
#include "ai_session/realtime_keys.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/voice_request.h"
#include "lib/log.h"
#include "platform/app.h"
#include "settings/text_util.h"
#include "settings/user_settings.h"
#include "text/transcript_filter.h"

namespace talvenor {
namespace asio = boost::asio;

namespace {

// Keeps one realtime session in a slot shared by the live stream and the turn at the release, and
// runs that turn. A press reuses or replaces the session, audio is appended while it sits in the
// slot, and the release takes it out, sends what is still missing and offers it back after
// success. Without a usable session the turn takes a pooled key or mints one and sends the whole
// recording through a fresh session. A usable result then goes to the backend as voice_finalize,
// and its reply ends the turn. Session work goes through the callbacks of the port.
std::mutex g_dur_mu;
EphemeralTurnDurations g_durations;
std::mutex g_port_mu;
RealtimeSessionPort g_port;

std::mutex g_slot_mu;
// Null when no session is kept. Whoever moves the handle out of the slot takes over the duty to
// close it or put it back, because close_kept_hold_rt only reaches what is still here.
HoldRtHandle g_slot;

std::mutex g_abort_mu;
// No value means the turn was not aborted. An empty string still counts as an abort, since the
// checks test for presence and not for content.
std::optional<std::string> g_abort_text;

constexpr std::uint32_t kMaxTurns = 48;
constexpr std::int64_t kExpiryMargin = 12;

// Folds every route into two classes, so " Dictation " gives "dictation", while "chat" and an
// empty string both give "assistant".
std::string norm_route(std::string_view r) {
  std::string t = ascii_lower(trimmed(r));
  return t == "dictation" ? "dictation" : "assistant";
}

void close_session(HoldRtSession& s) {
  auto port = realtime_session_port();
  if (port.close_hold_rt_session) port.close_hold_rt_session(s);
  else s.closed->store(true);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // The error goes into ec instead of being thrown, so a cancelled timer just ends the wait early
  // and the polling loop checks its conditions again.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

json no_speech_payload(bool dictation) {
  return json{{"type", "error"},
              {"code", "NO_SPEECH"},
              {"message", "No speech was recorded. Please retry while speaking more clearly."},
              {"processing_mode", dictation ? "dictation" : "assistant"}};
}

json live_result_json(const RealtimeTurnResult& r) {
  json calls = json::array();
  for (const auto& c : r.tool_calls) calls.push_back(json{{"name", c.name}, {"args", c.arguments}});
  json usage = json::object();
  usage["promptTokens"] = r.prompt_tokens;
  usage["outputTokens"] = r.output_tokens;
  usage["providerTokens"] = token_usage_json(r.usage);
  usage["costEventId"] = r.cost_event_id;
  usage["model"] = r.model;
  json out = json::object();
  out["text"] = r.text;
  out["inputTranscript"] = r.input_transcript;
  out["functionCalls"] = std::move(calls);
  out["usage"] = std::move(usage);
  out["streamedToClient"] = r.streamed_to_client;
  return out;
}

Result<json> aborted() {
  // Reads the mark at the moment of return. Should it be gone by then, the caller still gets the
  // bare prefix and can recognise the abort.
  auto t = realtime_turn_abort_text();
  return fail(std::string(kRealtimeAbortPrefix) + t.value_or(""));
}

}  // namespace

json token_usage_json(const TokenUsageAccum& u) {
  json j = json::object();
  j["in_text"] = u.in_text;
  j["in_audio"] = u.in_audio;
  j["in_image"] = u.in_image;
  j["cached_text"] = u.cached_text;
  j["cached_audio"] = u.cached_audio;
  j["cached_image"] = u.cached_image;
  j["out_text"] = u.out_text;
  j["out_audio"] = u.out_audio;
  j["tx_in_audio"] = u.tx_in_audio;
  j["tx_in_text"] = u.tx_in_text;
  j["tx_out"] = u.tx_out;
  j["responses"] = u.responses;
  // The key is left out when there are no events, so a reader must not expect an empty list.
  if (!u.cost_events.empty()) j["cost_events"] = u.cost_events;
  return j;
}

void set_realtime_session_port(RealtimeSessionPort port) {
  std::lock_guard lock(g_port_mu);
  g_port = std::move(port);
}
// Returns a copy, so callers run the callbacks without holding the port's mutex, and a turn keeps
// the set it started with even if the port is replaced meanwhile.
RealtimeSessionPort realtime_session_port() {
  std::lock_guard lock(g_port_mu);
  return g_port;
}

EphemeralTurnDurations ephemeral_turn_durations() {
  std::lock_guard lock(g_dur_mu);
  return g_durations;
}
void set_ephemeral_turn_durations(const EphemeralTurnDurations& d) {
  std::lock_guard lock(g_dur_mu);
  g_durations = d;
}

bool route_names_match(const HoldRtSession& s, std::string_view route) { return norm_route(s.route) == norm_route(route); }

bool hold_rt_reusable(const HoldRtSession& s, std::string_view route) {
  if (!s.usable() || s.turns_used.load() >= kMaxTurns) return false;
  // An expiry of 0 skips this test. With the clock at 1000, a key expiring at 1012 is refused and
  // one expiring at 1013 is still accepted.
  if (s.key_expires_at != 0 && s.key_expires_at <= unix_now_secs() + kExpiryMargin) return false;
  return route_names_match(s, route);
}

void reuse_or_open_hold_rt(AppHandle& app, const std::string& route) {
  // Comes before the route check, so the key pool is primed even when the function then returns
  // because the route is off.
  prime_ephemeral_key_pool(&app, route);
  if (!ephemeral_rt_enabled()) return;
  bool reuse = false;
  {
    std::lock_guard lock(g_slot_mu);
    reuse = g_slot && hold_rt_reusable(*g_slot, route);
  }
  if (reuse) {
    log_out("[ai_ws] hold-rt reuse \xE2\x80\x94 keeping OpenAI socket");
    return;
  }
  close_kept_hold_rt();
  // The opener gets the counter's new value. A cancel, or a release that falls back to a fresh
  // session, moves the counter on, so an opening still under way can tell from its number that it
  // is no longer wanted.
  std::uint64_t gen = rt_flags::hold_session_generation.fetch_add(1) + 1;
  auto port = realtime_session_port();
  if (port.open_hold_rt_session) port.open_hold_rt_session(app, route, gen);
}

void close_kept_hold_rt() {
  live_stream_state().hold_rt_forwarded_samples.store(0);
  HoldRtHandle s;
  {
    std::lock_guard lock(g_slot_mu);
    // The handle is swapped out under the lock and closed after it, so the close callback does not
    // run with the slot locked and no later append can find the session here.
    s.swap(g_slot);
  }
  if (s) close_session(*s);
}

bool hold_rt_ready() {
  std::lock_guard lock(g_slot_mu);
  return g_slot && g_slot->usable();
}

bool hold_rt_slot_occupied() {
  std::lock_guard lock(g_slot_mu);
  return g_slot != nullptr;
}

HoldRtHandle take_hold_rt_for_release() {
  std::lock_guard lock(g_slot_mu);
  // Leaves the slot empty, so audio that arrives afterwards gets false from append_to_hold. The
  // result may be null or a session that is no longer usable, and the caller has to check for
  // both.
  return std::exchange(g_slot, nullptr);
}

void keep_hold_rt_for_reuse(HoldRtHandle session) {
  if (!session) return;
  // The same limits as in hold_rt_reusable but without the route, which is compared at the next
  // press. A session that has reached 48 turns is closed here instead of being stored.
  if (!session->usable() || session->turns_used.load() >= kMaxTurns ||
      (session->key_expires_at != 0 && session->key_expires_at <= unix_now_secs() + kExpiryMargin)) {
    close_session(*session);
    return;
  }
  HoldRtHandle old;
  {
    std::lock_guard lock(g_slot_mu);
    // A newer session may have been stored while the turn was running. The returning one replaces
    // it, and the displaced one is closed once the lock is released.
    old = std::exchange(g_slot, std::move(session));
  }
  if (old) close_session(*old);
}

bool append_to_hold(std::span<const float> samples, std::uint32_t rate) {
  auto port = realtime_session_port();
  // The lock stays held during the send, so the session cannot be taken or swapped out halfway
  // through. The callback must therefore not call back into the slot's functions, as this mutex is
  // not recursive.
  std::lock_guard lock(g_slot_mu);
  if (!g_slot || !g_slot->usable()) return false;
  // Empty samples send nothing but still return true for a usable session. The caller reads the
  // result as "a session is there" and moves its forwarded count.
  if (!samples.empty() && port.send_realtime_audio) port.send_realtime_audio(*g_slot, samples, rate);
  return true;
}

void clear_hold_audio() {
  auto port = realtime_session_port();
  std::lock_guard lock(g_slot_mu);
  if (g_slot && port.clear_realtime_audio) port.clear_realtime_audio(*g_slot);
}

bool go_live_hold_rt(HoldRtHandle session, const std::vector<float>& buffer, std::uint32_t rate,
                     const std::function<bool()>& still_current) {
  auto port = realtime_session_port();
  HoldRtHandle old;
  {
    std::lock_guard lock(g_slot_mu);
    // Tested under the slot's lock, directly before the session is stored. The predicate must not
    // touch the slot itself, or it would lock the same mutex twice.
    if (!still_current()) {
      close_session(*session);
      return false;
    }
    if (!buffer.empty() && port.send_realtime_audio) port.send_realtime_audio(*session, buffer, rate == 0 ? 1 : rate);
    // Everything in the buffer has now been handed over, so the next forward starts behind it.
    // With 6400 buffered samples the count becomes 6400, and the next block begins at index 6400.
    // Without this the session would get the opening audio twice.
    live_stream_state().hold_rt_forwarded_samples.store(buffer.size());
    old = std::exchange(g_slot, std::move(session));
  }
  if (old) close_session(*old);
  return true;
}

void mark_realtime_turn_aborted(const std::string& text) {
  std::lock_guard lock(g_abort_mu);
  g_abort_text = text;
}
std::optional<std::string> realtime_turn_abort_text() {
  std::lock_guard lock(g_abort_mu);
  return g_abort_text;
}

namespace {
// The abort mark belongs to the turn that runs: forgotten when it starts and when it ends.
struct AbortMarkScope {
  AbortMarkScope() { clear(); }
  ~AbortMarkScope() { clear(); }
  static void clear() {
    std::lock_guard lock(g_abort_mu);
    g_abort_text.reset();
  }
};
}  // namespace

asio::awaitable<Result<json>> run_ephemeral_voice_turn(std::vector<float> pcm, TurnContextInputs in, std::uint32_t rate) {
  // Declared first and so destroyed last. The text that aborted() puts into the return value is
  // read before the destructor clears the mark.
  AbortMarkScope abort_scope;
  // Copied once, so a change of the durations applies from the next turn on.
  auto d = ephemeral_turn_durations();
  auto port = realtime_session_port();
  AppHandle* app = in.app;
  bool dictation = is_dictation_route(in.route);
  if (app) app->emit("processing-mode", json(dictation ? "dictation" : "assistant"));
  rt_flags::ephemeral_turn_active.store(true);
  set_active_voice_route(in.route);
  drop_streamed_answer();
  {
    auto& st = streamed_answer_state();
    std::lock_guard lock(st.text_mu);
    // Clears the text of the turn before, so that it cannot be mixed with the text of this one.
    st.assistant_text.clear();
  }
  set_tool_call_seen(false);
  if (dictation && parallel_prompt_log_enabled.load()) {
    // Logging is best effort: without a sender the message is dropped, and the result of the send
    // is not looked at.
    if (auto sender = ai_ws_command_sender(); sender.ok()) {
      json m = json::object();
      m["type"] = "voice_log_start";
      m["fields"] = build_turn_context(in);
      sender->send(ai_ws_cmd::VoiceLogStart{std::move(m)});
    }
  }

  // The hold session, when one is ready (or becomes ready within the wait).
  HoldRtHandle hold;
  auto deadline = std::chrono::steady_clock::now() + d.hold_wait;
  // Waits only while a session can still appear, meaning the live stream is active or the slot
  // holds one that is not ready. Otherwise the first pass ends the loop. With the default 2800 ms
  // and 25 ms that is at most about 112 polls, after which whatever is in the slot is taken, ready
  // or not.
  for (;;) {
    if (hold_rt_ready()) {
      hold = take_hold_rt_for_release();
      break;
    }
    if (std::chrono::steady_clock::now() < deadline &&
        (voice_flags::live_stream_active.load() || hold_rt_slot_occupied())) {
      co_await sleep_for(d.hold_poll);
      continue;
    }
    hold = take_hold_rt_for_release();
    break;
  }
  // The session may have stopped being usable since the check, or been taken unready at the
  // deadline. Dropping the handle sends the turn down the fresh-session path.
  if (hold && !hold->usable()) hold.reset();
  // An abort can arrive during the wait above. The session is already out of the slot, so it has
  // to be closed here.
  if (realtime_turn_abort_text()) {
    if (hold) close_session(*hold);
    co_return aborted();
  }

  Result<RealtimeTurnResult> result = fail("Realtime route not available");
  if (hold && port.run_hold_rt_turn) {
    auto& s = live_stream_state();
    // The count is used as an index into pcm, so the streamed samples must be the beginning of
    // this recording. With 48000 forwarded out of 64000, only the last 16000 are sent. A count
    // equal to or above the size sends nothing.
    std::uint64_t forwarded = s.hold_rt_forwarded_samples.load();
    if (forwarded < pcm.size() && port.send_realtime_audio)
      port.send_realtime_audio(*hold, std::span<const float>(pcm).subspan(forwarded), rate);
    s.hold_rt_forwarded_samples.store(0);
    std::string context = release_context(in);
    log_out("[ai_ws] hold-rt commit \xE2\x80\x94 release path (audio already on OpenAI)");
    bool keep = app && index_recent_interactions_enabled(*app);
    result = co_await port.run_hold_rt_turn(hold, *app, context, dictation, keep);
    if (!result.ok()) {
      // A session whose turn failed is not offered for reuse. It is closed before the mark is
      // read, so an abort and a plain error both leave it closed.
      close_session(*hold);
      rt_flags::ephemeral_turn_active.store(false);
      if (realtime_turn_abort_text()) co_return aborted();
      co_return fail(result.error());
    }
    if (dictation) log_out("[ai_ws] dictation turn done \xE2\x80\x94 keeping hold-rt for prompt cache");
    else if (!keep) clear_turn_history();
    keep_hold_rt_for_reuse(std::move(hold));
  } else {
    if (hold) hold.reset();
    // Moves on from the number given to an opening still in progress, then empties the slot,
    // because this turn uses a session of its own.
    rt_flags::hold_session_generation.fetch_add(1);
    close_kept_hold_rt();
    std::string route = canonical_route(in.route);
    std::optional<json> reply = take_pooled_key(route);
    bool minted = false;
    if (reply) {
      log_out(fmt::format("[ai_ws] pooled {}\xE2\x80\xA6 key used \xE2\x80\x94 no mint wait", kEphemeralKeyPrefix));
    } else {
      prime_ephemeral_key_pool(app, route);
      auto key_deadline = std::chrono::steady_clock::now() + d.key_wait;
      // Polls for a key that a refill or a mint is about to deliver, by default every 40 ms for up
      // to 4 s. It stops early when neither is in flight, since no key would come.
      while (std::chrono::steady_clock::now() < key_deadline) {
        if ((reply = take_pooled_key(route))) {
          log_out(fmt::format("[ai_ws] pooled {}\xE2\x80\xA6 key arrived during release wait", kEphemeralKeyPrefix));
          break;
        }
        if (!pool_refill_in_flight(route) && !realtime_mint_in_flight()) break;
        co_await sleep_for(d.key_poll);
      }
      // A last look, because a key can land after the failed take above but before the in-flight
      // check, or during the final sleep. It saves a mint.
      if (!reply && (reply = take_pooled_key(route)))
        log_out(fmt::format("[ai_ws] pooled {}\xE2\x80\xA6 key used late", kEphemeralKeyPrefix));
      if (!reply) {
        log_out("[ai_ws] pool empty \xE2\x80\x94 minting on release");
        json fields = build_turn_context(in);
        auto m = co_await mint_realtime_key(app, in.route, in.speech_locale, std::move(fields));
        if (!m.ok()) co_return fail(m.error());
        reply = std::move(m.value());
        minted = true;
        prime_ephemeral_key_pool(app, route);
      }
    }
    // A pooled key has just been used up, so the pool is primed again. The minting branch has
    // already done this.
    if (!minted) prime_ephemeral_key_pool(app, route);
    auto key = parse_mint_reply(*reply, app);
    if (!key.ok()) co_return fail(key.error());
    std::string context = release_context(in);
    log_out(fmt::format("[ai_ws] ephemeral open model={} history={} \xE2\x80\x94 desktop\xE2\x86\x92OpenAI", key->model,
                        key->history.size()));
    if (realtime_turn_abort_text()) co_return aborted();
    if (!port.run_realtime_turn || !app) co_return fail("Realtime route not available");
    result = co_await port.run_realtime_turn(std::move(key.value()), pcm, rate, dictation, context, *app);
    if (!result.ok()) {
      // The flag is cleared before the mark is read. If the turn was aborted, the abort text is
      // returned in place of the session's own error.
      rt_flags::ephemeral_turn_active.store(false);
      if (realtime_turn_abort_text()) co_return aborted();
      co_return fail(result.error());
    }
  }

  rt_flags::ephemeral_turn_active.store(false);
  {
    std::uint64_t started = voice_flags::turn_started_ms.load(), now = unix_now_ms();
    // The subtraction is unsigned, so a clock that was set back would wrap to a huge number. A
    // start of 0 means no stamp. Both cases store 0.
    rt_flags::realtime_result_latency_ms.store(started != 0 && now >= started ? now - started : 0);
  }
  if (realtime_turn_abort_text()) co_return aborted();

  const RealtimeTurnResult& r = result.value();
  std::string tr = trimmed(r.input_transcript);
  bool no_speech = tr.empty() || is_stt_garbage(r.input_transcript) || (dictation && is_stt_garbage(tr));
  bool dictated = !blank(r.text), answered = !blank(r.text);
  // Decides whether the turn produced anything. Dictation needs text or a "dictate" call. An
  // assistant turn needs text or a call other than "record_transcript" and "inspect_screen", so
  // blank text with only "record_transcript" counts as no answer.
  for (const auto& c : r.tool_calls) {
    if (c.name == "dictate") dictated = true;
    if (c.name != "record_transcript" && c.name != "inspect_screen") answered = true;
  }
  if (dictation ? !dictated : !answered) {
    if (no_speech) {
      log_out("[ai_ws] NO_SPEECH after live turn \xE2\x80\x94 suppressing tools");
      // Returned as a success that carries an error payload, so the caller gets the message as the
      // turn's reply and not as a failure. It applies only when there was no answer; an answer is
      // finalised even if the transcript is empty.
      co_return Result<json>(no_speech_payload(dictation));
    }
    co_return fail(dictation ? "Dictation cleanup returned no text. Please try again." : "SOMETHING_WENT_WRONG");
  }

  json message = json::object();
  message["type"] = "voice_finalize";
  message["route"] = in.route;
  message["stream"] = true;
  message["audio_secs"] = in.audio_duration;
  message["fields"] = build_turn_context(in);
  message["live_result"] = live_result_json(r);
  const std::string prefix = "VOICE_FINALIZE_FAILED:";
  // The request is claimed and its response taken before anything is sent, so a quick reply
  // already finds its receiver.
  if (auto c = claim_voice_request(); !c.ok()) co_return fail(prefix + c.error());
  auto response = take_voice_response();
  if (!response.ok()) co_return fail(prefix + response.error());
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) {
    // Nothing was sent, so no reply will ever complete the claimed request. It is completed here
    // with the error so that it does not stay pending and block the next stream.
    complete_voice_request(fail(sender.error()));
    co_return fail(prefix + sender.error());
  }
  if (!sender->send(ai_ws_cmd::VoiceFinalize{std::move(message)})) {
    complete_voice_request(fail("WebSocket command channel closed"));
    co_return fail(prefix + "WebSocket command channel closed");
  }
  log_out("[ai_ws] ephemeral turn done \xE2\x80\x94 awaiting voice_finalize");
  auto done = co_await await_taken_response(std::move(response.value()));
  if (!done.ok()) {
    if (realtime_turn_abort_text()) co_return aborted();
    co_return fail(prefix + done.error());
  }
  co_return done;
}

void install_live_realtime_route(std::function<void()> on_turn_reset_extra, bool route_on) {
  LiveRealtimeRoute r;
  r.on_turn_reset = [extra = std::move(on_turn_reset_extra)] {
    rt_flags::realtime_result_latency_ms.store(0);
    if (extra) extra();
  };
  // With the route off every other member stays empty, and realtime_route_on() reports false
  // because it tests `enabled` for being set.
  if (!route_on) {
    set_live_realtime_route(std::move(r));
    return;
  }
  r.enabled = [] { return ephemeral_rt_enabled(); };
  r.reuse_or_open_hold_rt = [](AppHandle& app, const std::string& route) { reuse_or_open_hold_rt(app, route); };
  r.close_kept_hold_rt = [] { close_kept_hold_rt(); };
  r.append_to_hold = [](std::span<const float> samples, std::uint32_t rate) { return append_to_hold(samples, rate); };
  r.hold_usable = [] { return hold_rt_ready(); };
  r.clear_hold_audio = [] { clear_hold_audio(); };
  r.run_ephemeral_voice_turn = [](std::vector<float> pcm, TurnContextInputs in, std::uint32_t rate) {
    return run_ephemeral_voice_turn(std::move(pcm), std::move(in), rate);
  };
  set_live_realtime_route(std::move(r));
  // Reads the current hooks, changes one and writes them back, so the hooks set by others are
  // kept.
  AiWsHooks h = ai_ws_hooks();
  h.ephemeral_rt_enabled = [] { return realtime_route_on(); };
  set_ai_ws_hooks(std::move(h));
}

}  // namespace talvenor
