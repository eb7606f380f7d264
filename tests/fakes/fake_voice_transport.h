/*
 * The public fields are both the script and the result of a fake turn: a test sets them first, the
 * overrides read and change them while the turn runs, and the test then checks them. Steps that
 * call note() land in calls in the order they happen, with their arguments in the text. A
 * successful start sets the live flags, and a cancel or a finish clears them; separately, an
 * answer stream is open for as long as stream_id holds a value. The mutex covers appends to calls,
 * not the scripted fields.
 */
#pragma once
// A scripted AI-session side of a voice turn: records its calls, emits the answer-stream events the real
// session emits, and answers the finish with a scripted reply or error text.
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"
#include "voice_turn/voice_reply.h"

namespace talvenor::testing {

class FakeVoiceTransport : public VoiceTransport {
 public:
  bool ai_ws_ready() override { return ready; }
  boost::asio::awaitable<void> ensure_ai_ws_connected(AppHandle&) override {
    note("ensure_connected");
    // Overwrites ready even if it was true. With the default of false, an ensure leaves the
    // session not ready unless the test says otherwise.
    ready = ready_after_ensure;
    co_return;
  }
  bool voice_request_pending() override { return pending; }
  LiveFlags live_stream_flags() override { return flags; }
  boost::asio::awaitable<bool> start_live_voice_stream(AppHandle&, std::string route, std::uint32_t rate) override {
    note("start_stream " + route + " " + std::to_string(rate));
    // A refused start (start_ok false) leaves the flags as they were, but the attempt is still in
    // calls.
    if (start_ok) flags.active = flags.started = true;
    co_return start_ok;
  }
  void forward_pcm_block(std::span<const float> samples) override {
    note("forward " + std::to_string(samples.size()));
  }
  void cancel_live_voice() override {
    note("cancel_live_voice");
    flags = {};
  }
  void mark_hotkey_release_time() override { note("mark_release"); }
  boost::asio::awaitable<Result<json>> finish_live_voice_stream(AppHandle&, TurnContextInput input) override {
    note("finish");
    last_context = input;
    // Comes before the error check, so a finish that answers with error_text has also ended the
    // stream, unless keep_flags_on_finish is set.
    if (!keep_flags_on_finish) flags = {};
    if (!error_text.empty()) co_return fail(error_text);
    co_return reply;
  }
  boost::asio::awaitable<Result<json>> await_voice_response() override {
    note("await_response");
    if (!error_text.empty()) co_return fail(error_text);
    co_return reply;
  }
  std::optional<std::string> active_answer_stream_id() override { return stream_id; }
  std::optional<std::string> streamed_text_so_far() override {
    std::string t = streamed;
    // Text of only spaces, tabs and newlines counts as no text. Other text is returned untrimmed,
    // so " hi" keeps its space.
    if (t.find_first_not_of(" \t\n") == std::string::npos) return std::nullopt;
    return t;
  }
  void cancel_answer_stream(AppHandle& app) override {
    note("cancel_answer_stream");
    // The call is recorded even with no open stream, but the event needs an id, so a second cancel
    // emits nothing.
    if (!stream_id) return;
    app.emit("ai-answer-cancel", json{{"id", *stream_id}});
    stream_id.reset();
  }
  void complete_answer(AppHandle& app, const std::string& text, std::optional<std::uint64_t> pct) override {
    json p;
    // An open stream is completed under its id even when the text is empty. Without one, empty
    // text emits nothing and other text goes out as a plain answer with no id. Neither path is
    // recorded in calls.
    if (stream_id) {
      p = json{{"id", *stream_id}, {"message", text}};
      stream_id.reset();
      if (pct) p["context_usage_percent"] = *pct;
      app.emit("ai-answer-complete", p);
    } else if (!text.empty()) {
      p = json{{"message", text}};
      if (pct) p["context_usage_percent"] = *pct;
      app.emit("ai-answer", p);
    }
  }
  bool dictation_stream_active() override { return dictation_stream; }
  void finish_dictation_stream(AppHandle&, const std::string& final_text) override {
    note("finish_dictation_stream " + final_text);
    dictation_stream = false;
  }
  void record_turn_history(const std::string& u, const std::string& a) override {
    note("turn_history " + u + " | " + a);
  }
  bool take_turn_tools_executed() override {
    // Reading clears the flag, so a second call in the same turn returns false.
    bool v = tools_executed;
    tools_executed = false;
    return v;
  }

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }

  bool ready = true, ready_after_ensure = false, pending = false, start_ok = true;
  bool dictation_stream = false, tools_executed = false;
  bool keep_flags_on_finish = false;  // a finish that fails before it ends the stream
  LiveFlags flags;
  std::optional<std::string> stream_id;
  std::string streamed;
  json reply = json::object();
  std::string error_text;
  TurnContextInput last_context;
  std::mutex mu;
  std::vector<std::string> calls;
};

}  // namespace talvenor::testing
