#pragma once
// Streamed answers: tokens of the AI session and of the realtime reply tool become overlay events for an
// assistant answer; a dictation is not shown while it streams, its first token only opens the typing
// session through which the final text is typed in one piece.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/keyboard.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

struct DictationStream {
  std::unique_ptr<KeyboardSynth> synth;
};

struct StreamedAnswerState {
  std::mutex route_mu;
  std::string active_route;
  std::mutex answer_mu;
  std::optional<std::string> answer_id;
  std::mutex text_mu;
  std::string assistant_text;
  std::mutex dictation_mu;
  std::optional<DictationStream> dictation_stream;
  std::atomic<bool> dictation_open{false};  // dictation_stream holds a stream (read without the lock)
  std::atomic<bool> tool_call_seen{false};
  std::atomic<bool> first_token_seen{false};
  std::atomic<std::uint64_t> first_token_latency_ms{0};
};
StreamedAnswerState& streamed_answer_state();

// Current Unix time in milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_now_ms();

void handle_stream_token(AppHandle& app, const json& token);
// For the realtime session's reply tool: channel "dictation" for a dictation turn, else "assistant".
void stream_reply_tool_text(AppHandle& app, bool dictation_turn, const std::string& delta, const std::string& full);
bool active_answer_stream_id();
void cancel_answer_stream(AppHandle& app);
void complete_answer(AppHandle& app, const std::string& message, std::optional<std::uint64_t> context_usage_percent);
void finish_dictation_stream(AppHandle& app, const std::string& text);
void reset_dictation_stream();
bool dictation_stream_active();
std::optional<std::string> streamed_text_so_far();
bool active_route_is_dictation();
std::optional<json> salvage_streamed_reply();
// Drops the answer id and the dictation stream without an event (session shutdown, realtime turn start).
void drop_streamed_answer();
void set_tool_call_seen(bool seen);
bool take_tool_call_seen();

}  // namespace talvenor
