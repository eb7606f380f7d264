#pragma once
// The state of one realtime turn and the handling of its events that both kinds of session share:
// function calls (streamed, finished, de-duplicated, carried out), the end of a response, transcription
// events with their usage, and the judging of what the turn produced.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai_session/realtime_port.h"
#include "realtime/rt_socket.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

struct RtTurnState {
  AppHandle* app = nullptr;
  bool dictation = false;  // the answer stream's channel
  std::string text;
  std::size_t streamed_len = 0;
  bool text_streamed = false;
  std::string transcript;
  bool transcript_done = false;
  bool inspect_requested = false, inspect_done = false, reply_suppressed = false;
  std::vector<RealtimeToolCall> tool_calls;
  struct Pending {
    std::string name, arguments;
  };
  std::map<std::string, Pending> pending_calls;
  std::vector<std::string> answered_call_ids;
  TokenUsageAccum usage;
  std::uint64_t input_tokens = 0, output_tokens = 0;
};

void handle_function_call(RtTurnState& st, const std::string& name, const json& arguments);
void handle_response_done(RtTurnState& st, const json& event);
void drop_empty_reply_calls(std::vector<RealtimeToolCall>& calls);
void on_output_item_added(RtTurnState& st, const json& event);
void on_arguments_delta(RtTurnState& st, const json& event);
void finish_call(RtTurnState& st, const json& event);
void on_transcription_event(RtTurnState& st, const json& event, const std::string& type);
// A text, or a call of reply, dictate, type_text, set_timer, set_reminder, add_scratchpad, add_dictionary,
// inspect_screen or start_stopwatch.
bool turn_has_content(const RtTurnState& st);
// "desktop-<pid>-<unix ns>".
std::string desktop_cost_event_id();
std::string json_type(const json& event);
std::string tool_names(const std::vector<RealtimeToolCall>& calls);
RealtimeTurnResult build_result(RtTurnState& st, const std::string& model);

// ---- what both sessions do with a response's events ----

bool is_transcription_event(const std::string& type);
// A function call's events ("response.output_item.added", the argument deltas, their end): handled and
// true, or false for any other type.
bool handle_call_event(RtTurnState& st, const json& event, const std::string& type);
// The end of a response: its usage, calls and text, then (outside dictation) an output for every call
// answered so far.
void end_response(RtTurnState& st, const json& event, RtSocket& socket);
// The screen inspection the response asked for, once per turn: the text so far is dropped (it streams
// again after the image), and with `drop_reply_calls` also the reply calls left empty.
bool take_screen_inspection(RtTurnState& st, bool drop_reply_calls);
// Sends the screen image and asks for the answer to it.
void send_screen_answer_request(RtTurnState& st, RtSocket& socket, const std::string& jpeg_b64, bool hold_session,
                                bool parallel_tool_calls);
// Reads only transcription events that `accept` takes, until the transcript is done or `wait` has passed;
// with `end_stops_wait` the end of the stream ends the wait too.
boost::asio::awaitable<void> wait_for_transcript(RtSocket& socket, RtTurnState& st, std::chrono::milliseconds wait,
                                                 std::chrono::milliseconds read,
                                                 const std::function<bool(const json&)>& accept, bool end_stops_wait);

}  // namespace talvenor
