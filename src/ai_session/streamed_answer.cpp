// Streamed answers: overlay events of an assistant answer, the typing session of a dictation, the
// per-turn reset and the salvage of a lost completion.
#include "ai_session/streamed_answer.h"

#include <chrono>
#include <thread>

#include "ai_session/live_stream.h"
#include "ai_session/voice_request.h"
#include "platform/app.h"
#include "text/dictation_format.h"
#include "output/typing.h"

namespace talvenor {
namespace {

// Reads one string member and never throws on odd input: a token that is not an object, a missing
// key or a value of another type, such as a number, gives the fallback, or an empty string when
// there is none.
std::string text_member(const json& m, const char* key, std::optional<std::string> fallback) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback.value_or(std::string());
}

std::string trim_copy(std::string_view s) { return std::string(trim_white_space(s)); }

}  // namespace

StreamedAnswerState& streamed_answer_state() {
  static StreamedAnswerState* s = new StreamedAnswerState();  // never destroyed
  return *s;
}

std::uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Runs for each streamed token. A dictation token at most opens the typing session and its text is
// ignored, because finish_dictation_stream gets the final text separately. Another token opens an
// answer if needed, emits its delta and stores the text that salvage_streamed_reply may need
// later.
void handle_stream_token(AppHandle& app, const json& token) {
  auto& st = streamed_answer_state();
  std::string delta = text_member(token, "delta", std::nullopt);
  // A token without the cumulative text counts its own delta as the whole text so far.
  std::string full = text_member(token, "fullSoFar", delta);
  std::string channel = text_member(token, "channel", std::string("assistant"));
  // The route of the running request overrides the channel named in the token, so a dictation is
  // not shown in the overlay even when its tokens are marked "assistant".
  if (active_route_is_dictation()) channel = "dictation";

  if (channel == "dictation") {
    std::lock_guard lock(st.dictation_mu);
    // Only an empty slot creates a synth, so later tokens reuse the first one. If the creation
    // fails the slot stays empty and the next dictation token tries again.
    if (!st.dictation_stream) {
      auto made = create_keyboard_synth();
      if (made.ok()) {
        st.dictation_stream.emplace(DictationStream{std::move(made.value())});
        st.dictation_open.store(true);
      }
    }
    return;
  }

  if (!delta.empty() || !full.empty()) {
    std::string id;
    {
      // The lock is held from the check of the id through the start events, so two tokens arriving
      // together cannot open two answers, and no other thread can take the id before its start was
      // emitted.
      std::lock_guard lock(st.answer_mu);
      if (!st.answer_id) {
        st.answer_id = std::to_string(unix_now_ms());
        app.emit("voice-turn-ready", json(nullptr));
        app.emit("processing-end", json(nullptr));
        app.emit("ai-answer-start", json{{"id", *st.answer_id}});
      }
      id = *st.answer_id;
    }
    // The exchange lets one token per turn record the latency; reset_dictation_stream arms it
    // again.
    if (channel == "assistant" && !st.first_token_seen.exchange(true)) {
      std::uint64_t started = voice_flags::turn_started_ms.load();
      std::uint64_t now = unix_now_ms();
      // With a start of 1000 and a present time of 1450 this stores 450. An unset start, or a
      // clock that was set back, stores 0, since the unsigned subtraction would otherwise wrap to
      // a huge number.
      st.first_token_latency_ms.exchange(started == 0 || now == 0 || now < started ? 0 : now - started);
    }
    app.emit("ai-answer-delta", json{{"id", id}, {"delta", delta}, {"fullSoFar", full}});
  }
  std::lock_guard lock(st.text_mu);
  // The cumulative text replaces the stored one; appending it would repeat the earlier tokens.
  st.assistant_text = full;
}

// Packs the reply tool's text as an ordinary token, so both sources share one path, including the
// override by the active route.
void stream_reply_tool_text(AppHandle& app, bool dictation_turn, const std::string& delta, const std::string& full) {
  handle_stream_token(app, json{{"delta", delta}, {"fullSoFar", full}, {"channel", dictation_turn ? "dictation" : "assistant"}});
}

// Tells only whether an answer is open; the id itself is not returned.
bool active_answer_stream_id() {
  auto& st = streamed_answer_state();
  std::lock_guard lock(st.answer_mu);
  return st.answer_id.has_value();
}

// Moving the id out under the lock decides who ends the answer: of a cancel and a completion
// running together, one gets the id and the other finds none. A cancel without an open answer
// emits nothing.
void cancel_answer_stream(AppHandle& app) {
  auto& st = streamed_answer_state();
  std::optional<std::string> id;
  {
    std::lock_guard lock(st.answer_mu);
    id.swap(st.answer_id);
  }
  if (id) app.emit("ai-answer-cancel", json{{"id", *id}});
}

// Ends the open answer under its id, even with a blank message, so an answer that was started also
// gets its end event. Without an open answer, the message goes out whole as "ai-answer", and a
// blank one is dropped.
void complete_answer(AppHandle& app, const std::string& message, std::optional<std::uint64_t> pct) {
  auto& st = streamed_answer_state();
  std::optional<std::string> id;
  {
    std::lock_guard lock(st.answer_mu);
    id.swap(st.answer_id);
  }
  if (id) {
    json p{{"id", *id}, {"message", message}};
    if (pct) p["context_usage_percent"] = *pct;
    app.emit("ai-answer-complete", p);
    return;
  }
  if (trim_white_space(message).empty()) return;
  json p{{"message", message}};
  if (pct) p["context_usage_percent"] = *pct;
  app.emit("ai-answer", p);
}

// Types the final text through the synth that the first dictation token opened. If no token opened
// one, nothing is typed here. The stream is used up even when the text turns out empty.
void finish_dictation_stream(AppHandle&, const std::string& final_text) {
  auto& st = streamed_answer_state();
  // The stream is taken out under the lock; the pause and the typing run on the typing thread without it.
  std::optional<DictationStream> rec;
  {
    std::lock_guard lock(st.dictation_mu);
    rec.swap(st.dictation_stream);
    st.dictation_open.store(false);
  }
  if (!rec || !rec->synth) return;
  // Strips trailing spaces and tabs but stops at a newline: "Done. " becomes "Done.", while
  // "Done.\n" keeps its line break.
  std::string text = final_text;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  text = fit_dictation_start(text);
  if (text.empty()) return;
  // Text of nothing but white space is dropped unless it contains a newline, so a dictated line
  // break is still typed.
  if (trim_white_space(text).empty() && text.find('\n') == std::string::npos) return;
  const auto pause = voice_stream_durations().dictation_pause;
  // The job owns the synth and copies of the text and the pause, because it may run after this
  // function has returned. The text is recorded as typed only after the typing call, and the
  // keymap is restored last, when no more keys are to be sent.
  queue_typing(std::shared_ptr<KeyboardSynth>(std::move(rec->synth)), [text, pause](KeyboardSynth& synth) {
    std::this_thread::sleep_for(pause);
    type_dictation_text(synth, text);
    append_typed_text(text);
    synth.restore_keymap();
  });
}

// Prepares the state for a new turn, for assistant answers as well as dictations. The start time
// is stored before first_token_seen is cleared, so the next first token is measured against the
// new turn. text_mu is taken only after drop_streamed_answer has released its own locks.
void reset_dictation_stream() {
  auto& st = streamed_answer_state();
  auto rt = live_realtime_route();
  st.first_token_latency_ms.exchange(0);
  if (rt.on_turn_reset) rt.on_turn_reset();
  voice_flags::turn_started_ms.store(unix_now_ms());
  live_stream_state().hotkey_released_ms.store(0);
  st.first_token_seen.exchange(false);
  st.tool_call_seen.exchange(false);
  drop_streamed_answer();
  std::lock_guard lock(st.text_mu);
  st.assistant_text.clear();
}

void drop_streamed_answer() {
  auto& st = streamed_answer_state();
  {
    std::lock_guard lock(st.answer_mu);
    st.answer_id.reset();
  }
  // Declared outside the locked block so that the synth is destroyed after dictation_mu is
  // released.
  std::optional<DictationStream> dropped;
  {
    std::lock_guard lock(st.dictation_mu);
    dropped.swap(st.dictation_stream);
    st.dictation_open.store(false);
  }
}

bool dictation_stream_active() { return streamed_answer_state().dictation_open.load(); }

// Gives the trimmed text, or nothing when it is blank, so a caller need not test for an empty
// answer.
std::optional<std::string> streamed_text_so_far() {
  auto& st = streamed_answer_state();
  std::lock_guard lock(st.text_mu);
  std::string t = trim_copy(st.assistant_text);
  if (t.empty()) return std::nullopt;
  return t;
}

// An exact comparison is enough because set_active_voice_route stores the route trimmed and in
// lower case. It turns false once complete_voice_request clears the route.
bool active_route_is_dictation() {
  auto& st = streamed_answer_state();
  std::lock_guard lock(st.route_mu);
  return st.active_route == "dictation";
}

// Builds a replacement for a completion that did not arrive. A dictation yields nothing, so
// partial text is not passed off as an answer. It must run before the route is cleared, or a
// dictation would no longer be recognised.
std::optional<json> salvage_streamed_reply() {
  auto& st = streamed_answer_state();
  if (active_route_is_dictation()) return std::nullopt;
  // A tool call takes precedence over streamed text and gives an empty action list. The flag is
  // only read here, so take_tool_call_seen can still collect it.
  if (st.tool_call_seen.load())
    return json{{"type", "multi"}, {"actions", json::array()}, {"processing_mode", "assistant"}};
  if (active_answer_stream_id())
    if (auto text = streamed_text_so_far())
      return json{{"type", "answer"}, {"message", *text}, {"processing_mode", "assistant"}};
  return std::nullopt;
}

void set_tool_call_seen(bool seen) { streamed_answer_state().tool_call_seen.exchange(seen); }
// Reads and clears in one atomic step, so of several callers only one sees true for the same tool
// call.
bool take_tool_call_seen() { return streamed_answer_state().tool_call_seen.exchange(false); }

}  // namespace talvenor
