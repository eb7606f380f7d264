/*
 * Turns the server's JSON events into the state of one turn and finally into its result. A
 * function call is opened, fed by argument deltas and finished under its call id, and
 * handle_function_call then records it and applies its effect; the end of a response goes over the
 * same calls again and relies on the duplicate check there. The RtTurnState passed in is changed
 * without locking, so one turn's events must be handled one after another. A screen inspection
 * discards the text so far and lets a second response supply it.
 */
#include "realtime/rt_turn_state.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai_session/ai_ws.h"
#include "ai_session/streamed_answer.h"
#include "realtime/rt_protocol.h"
#include "realtime/realtime_cost.h"
#include "text/transcript_filter.h"

namespace talvenor {

namespace {

// A missing member, a wrong type or a non-object gives an empty string, so a malformed event takes
// the same path as an absent value instead of throwing.
std::string str(const json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into the given JSON and is valid only while that object lives unchanged.
const json* obj_member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string unix_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

// Parses with exceptions off: broken text becomes an empty object. Valid JSON that is no object is
// passed on as it is, which the member helpers above tolerate.
json parse_args(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

// Stops at the maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX, not 3.
void add_sat(std::uint64_t& a, std::uint64_t b) { a = (a > UINT64_MAX - b) ? UINT64_MAX : a + b; }

// Sends only what lies beyond streamed_len, along with the whole text. With 5 bytes already sent
// and an 8-byte text, the last 3 go out. Only lengths are compared, so the text is expected to
// extend the earlier one. The length advances even when there is no app to stream to.
void stream_tail(RtTurnState& st, const std::string& s) {
  if (st.streamed_len < s.size()) {
    if (st.app) stream_reply_tool_text(*st.app, st.dictation, s.substr(st.streamed_len), s);
    st.streamed_len = s.size();
    st.text_streamed = true;
  }
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::string json_type(const json& event) { return str(event, "type"); }

void handle_function_call(RtTurnState& st, const std::string& name, const json& arguments) {
  // One call is reported by several events, so the same name with equal arguments takes effect
  // once per turn. This must come before the effects below, or a timer could be set twice. Two
  // deliberate calls that are identical also count as one.
  for (const auto& c : st.tool_calls)
    if (c.name == name && c.arguments == arguments) return;
  st.tool_calls.push_back({name, arguments});
  if (name == "reply") {
    const json* m = obj_member(arguments, "message");
    if (m && m->is_string()) {
      std::string s = screen_narration_filter(m->get<std::string>());
      // While an inspection is pending, replies are recorded but neither kept as text nor
      // streamed. Otherwise stream_tail sends just the part that the deltas have not delivered
      // yet.
      if (!st.reply_suppressed && !s.empty()) {
        st.text = s;
        stream_tail(st, s);
      }
    }
  } else if (name == "dictate") {
    const json* t = obj_member(arguments, "text");
    if (t && t->is_string()) {
      std::string v = t->get<std::string>();
      auto end = v.find_last_not_of(" \t\r\n\f\v");
      // Only the end is trimmed, so leading whitespace of dictated text survives: " hello \n"
      // becomes " hello". Blank or garbage text leaves the earlier text in place.
      v = end == std::string::npos ? std::string() : v.substr(0, end + 1);
      if (!blank(v) && !is_stt_garbage(v)) st.text = v;
    }
  } else if (name == "inspect_screen") {
    // What was said before seeing the screen is dropped, and streamed_len returns to 0 so the
    // answer about the image streams from its first byte.
    st.inspect_requested = true;
    st.reply_suppressed = true;
    st.text.clear();
    st.streamed_len = 0;
  } else if (name == "record_transcript") {
    const json* t = obj_member(arguments, "text");
    if (blank(st.transcript) && t && t->is_string()) {
      std::string v = t->get<std::string>();
      auto b = v.find_first_not_of(" \t\r\n\f\v");
      if (b != std::string::npos) st.transcript = v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
    }
  } else {
    // Other tools act as soon as the call is finished, without waiting for the response to end.
    set_tool_call_seen(true);
    auto hooks = ai_ws_hooks();
    if (hooks.run_tool_action && st.app) hooks.run_tool_action(*st.app, name, arguments);
  }
}

void handle_response_done(RtTurnState& st, const json& event) {
  const json* response = obj_member(event, "response");
  if (const json* usage = response ? obj_member(*response, "usage") : nullptr) {
    // The block holds this response's usage alone for the cost record. It joins the turn's total
    // only if record_provider_cost_event returns true for its id.
    TokenUsageAccum block;
    parse_response_usage(block, *usage);
    // The response's own id comes first; the event id serves only when the response has no id
    // member. Otherwise an id is made from the clock.
    std::string id;
    const json* rid = obj_member(*response, "id");
    if (rid && rid->is_string()) id = rid->get<std::string>();
    else if (!rid && obj_member(event, "event_id") && event["event_id"].is_string()) id = event["event_id"].get<std::string>();
    else id = "response:" + unix_ns();
    if (record_provider_cost_event(st.usage, id, block)) parse_response_usage(st.usage, *usage);
    // Taken afresh from the turn's totals and assigned, not added, so several responses do not
    // count earlier tokens again. For example, 100 text and 400 audio tokens give 500 input
    // tokens.
    std::uint64_t in = 0, out = 0;
    add_sat(in, st.usage.in_text);
    add_sat(in, st.usage.in_audio);
    add_sat(in, st.usage.in_image);
    add_sat(out, st.usage.out_text);
    add_sat(out, st.usage.out_audio);
    st.input_tokens = in;
    st.output_tokens = out;
  }
  const json* output = response ? obj_member(*response, "output") : nullptr;
  if (!output || !output->is_array()) return;
  for (const auto& el : *output) {
    std::string type = str(el, "type");
    if (type == "function_call") {
      std::string name = str(el, "name"), call_id = str(el, "call_id");
      const json* a = obj_member(el, "arguments");
      // Arguments arrive as a string that itself contains JSON, hence the second parse.
      json args = a && a->is_string() ? parse_args(a->get<std::string>()) : json::object();
      if (name.empty()) continue;
      handle_function_call(st, name, args);
      // The id is noted even when the call was a duplicate, because the output is owed per call
      // id; the search keeps an id from being answered twice.
      if (!call_id.empty() &&
          std::find(st.answered_call_ids.begin(), st.answered_call_ids.end(), call_id) == st.answered_call_ids.end())
        st.answered_call_ids.push_back(call_id);
    } else if (type == "message") {
      const json* content = obj_member(el, "content");
      if (!content || !content->is_array()) continue;
      for (const auto& part : *content) {
        std::string pt = str(part, "type");
        // Plain message text is a fallback: text from a reply or dictate call wins, and so does
        // the first non-empty part over later ones. It is not streamed from here.
        if ((pt == "output_text" || pt == "text") && st.text.empty()) {
          std::string t = str(part, "text");
          if (!t.empty()) st.text = t;
        }
      }
    }
  }
}

// Removes replies whose message is missing, not a string, or reduced to nothing by the narration
// filter; other calls stay.
void drop_empty_reply_calls(std::vector<RealtimeToolCall>& calls) {
  std::erase_if(calls, [](const RealtimeToolCall& c) {
    if (c.name != "reply") return false;
    return screen_narration_filter(str(c.arguments, "message")).empty();
  });
}

void on_output_item_added(RtTurnState& st, const json& event) {
  const json* item = obj_member(event, "item");
  if (!item || str(*item, "type") != "function_call") return;
  std::string id = str(*item, "call_id");
  std::string name = str(*item, "name");
  // Without a call id the name forms the key, such as "anon-reply", and the delta handler builds
  // the same key so that the pieces meet.
  if (id.empty()) id = "anon-" + name;
  st.pending_calls[id] = {name, ""};
}

void on_arguments_delta(RtTurnState& st, const json& event) {
  std::string id = str(event, "call_id");
  std::string name = str(event, "name");
  if (id.empty()) id = "anon-" + name;
  // Creates the entry if no opening event came first, so early deltas are not lost.
  auto& p = st.pending_calls[id];
  if (!name.empty()) p.name = name;
  const json* d = obj_member(event, "delta");
  if (d && d->is_string()) p.arguments += d->get<std::string>();
  if (p.name == "reply" && !st.reply_suppressed) {
    // The arguments are still incomplete JSON here, so the message is read from the part received
    // so far; until that yields something, nothing streams.
    auto partial = read_partial_string_member(p.arguments, "message");
    if (!partial) return;
    std::string s = screen_narration_filter(*partial);
    // Filtering can make the text shorter than what was already sent. Such a step sends nothing
    // and leaves the text alone until it grows past that point.
    if (s.size() > st.streamed_len) {
      stream_tail(st, s);
      st.text = s;
    }
  }
}

// Both the end of the arguments and the end of the item lead here. The first takes the pending
// entry away; the second finds none, reads name and arguments from the item, and is then stopped
// as a duplicate.
void finish_call(RtTurnState& st, const json& event) {
  const json* item = obj_member(event, "item");
  if (item && str(*item, "type") != "function_call") item = nullptr;
  std::string id = str(event, "call_id");
  if (id.empty() && item) id = str(*item, "call_id");
  std::string name, args;
  bool invented = false;
  if (!id.empty()) {
    auto it = st.pending_calls.find(id);
    if (it != st.pending_calls.end()) {
      name = it->second.name;
      args = it->second.arguments;
      st.pending_calls.erase(it);
    } else if (item) {
      name = str(*item, "name");
      args = str(*item, "arguments");
    } else {
      name = str(event, "name");
      args = str(event, "arguments");
    }
  } else {
    // With no call id to answer, the first pending entry in key order is used, and no id is noted
    // for an output.
    invented = true;
    if (!st.pending_calls.empty()) {
      auto it = st.pending_calls.begin();
      name = it->second.name;
      args = it->second.arguments;
      st.pending_calls.erase(it);
    }
  }
  // Gaps are filled from the event, then from the item; arguments missing everywhere become an
  // empty object, while a call still without a name is dropped.
  if (name.empty()) name = str(event, "name");
  if (name.empty() && item) name = str(*item, "name");
  if (args.empty()) args = str(event, "arguments");
  if (args.empty() && item) args = str(*item, "arguments");
  if (args.empty()) args = "{}";
  if (name.empty()) return;
  handle_function_call(st, name, parse_args(args));
  if (!invented && std::find(st.answered_call_ids.begin(), st.answered_call_ids.end(), id) == st.answered_call_ids.end())
    st.answered_call_ids.push_back(id);
}

void on_transcription_event(RtTurnState& st, const json& event, const std::string& type) {
  TokenUsageAccum& turn = st.usage;
  handle_transcription_event(event, type, st.transcript, st.transcript_done,
                             [&turn](const json& usage, const std::string& id) {
                               // Same rule as for responses: parsed alone for the cost record,
                               // added to the turn only when that record accepts the id.
                               TokenUsageAccum block;
                               parse_transcription_usage(block, usage);
                               if (record_provider_cost_event(turn, id, block)) parse_transcription_usage(turn, usage);
                             });
}

bool turn_has_content(const RtTurnState& st) {
  if (!blank(st.text)) return true;
  // record_transcript is not listed, so a turn with that call alone does not count as having
  // content. inspect_screen is, so a screen question survives an empty transcript.
  static const char* const kContent[] = {"reply",          "dictate",        "type_text",      "set_timer",      "set_reminder",
                                         "add_scratchpad", "add_dictionary", "inspect_screen", "start_stopwatch"};
  for (const auto& c : st.tool_calls)
    for (const char* n : kContent)
      if (c.name == n) return true;
  return false;
}

std::string desktop_cost_event_id() { return fmt::format("desktop-{}-{}", ::getpid(), unix_ns()); }

// Gives ["reply", "set_timer"] for two calls and [] for none.
std::string tool_names(const std::vector<RealtimeToolCall>& calls) {
  std::string out = "[";
  for (std::size_t i = 0; i < calls.size(); ++i) out += (i ? ", \"" : "\"") + calls[i].name + "\"";
  return out + "]";
}

RealtimeTurnResult build_result(RtTurnState& st, const std::string& model) {
  RealtimeTurnResult r;
  r.text = screen_narration_filter(st.text);
  r.input_transcript = st.transcript;
  r.tool_calls = st.tool_calls;
  r.prompt_tokens = st.input_tokens;
  r.output_tokens = st.output_tokens;
  r.usage = st.usage;
  r.cost_event_id = desktop_cost_event_id();
  r.model = model;
  r.streamed_to_client = st.text_streamed;
  return r;
}

bool is_transcription_event(const std::string& type) {
  return type == "conversation.item.input_audio_transcription.delta" ||
         type == "conversation.item.input_audio_transcription.completed";
}

bool handle_call_event(RtTurnState& st, const json& event, const std::string& type) {
  if (type == "response.output_item.added") on_output_item_added(st, event);
  else if (type == "response.function_call_arguments.delta") on_arguments_delta(st, event);
  else if (type == "response.function_call_arguments.done" || type == "response.output_item.done") finish_call(st, event);
  else return false;
  return true;
}

void end_response(RtTurnState& st, const json& event, RtSocket& socket) {
  // Must run first, since it adds ids of calls seen only in the finished response. The exchange
  // empties the list, so the next response's end does not answer them again; in dictation the ids
  // are dropped unanswered.
  handle_response_done(st, event);
  for (auto& id : std::exchange(st.answered_call_ids, {}))
    if (!st.dictation)
      socket.commands->push(json{
          {"type", "conversation.item.create"},
          {"item", json{{"type", "function_call_output"}, {"call_id", id}, {"output", "{\"ok\":true}"}}}});
}

bool take_screen_inspection(RtTurnState& st, bool drop_reply_calls) {
  if (!st.inspect_requested || st.inspect_done) return false;
  st.inspect_done = true;
  // Lifts the suppression so the answer about the image can stream. The text is cleared again
  // because the response's end may have filled it from a message since the call.
  st.reply_suppressed = false;
  st.text.clear();
  st.streamed_len = 0;
  if (drop_reply_calls) drop_empty_reply_calls(st.tool_calls);
  return true;
}

void send_screen_answer_request(RtTurnState& st, RtSocket& socket, const std::string& jpeg_b64, bool hold_session,
                                bool parallel_tool_calls) {
  set_tool_call_seen(true);
  auto hooks = ai_ws_hooks();
  // handle_function_call runs no action for inspect_screen; it happens here, once an image exists.
  if (hooks.run_tool_action && st.app) hooks.run_tool_action(*st.app, "inspect_screen", json::object());
  // The image has to be queued before the request, so that the answer takes it into account.
  socket.commands->push(screen_message(jpeg_b64, hold_session));
  socket.commands->push(send_response_create(parallel_tool_calls));
}

boost::asio::awaitable<void> wait_for_transcript(RtSocket& socket, RtTurnState& st, std::chrono::milliseconds wait,
                                                 std::chrono::milliseconds read,
                                                 const std::function<bool(const json&)>& accept, bool end_stops_wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!st.transcript_done && std::chrono::steady_clock::now() < until) {
    // One read may overrun the total wait by up to its own length, as the time is checked only
    // between reads.
    auto more = co_await socket.events->pop(read);
    if (!more || more->end) {
      if (end_stops_wait && (more || socket.events->ended())) break;
      if (!more && socket.events->ended()) {
        // An ended queue answers at once: pace the wait as the reads would.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, read);
        boost::system::error_code ec;
        co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      continue;
    }
    // Other events, and those accept refuses, are taken off the queue and dropped.
    std::string t = json_type(more->event);
    if (is_transcription_event(t) && accept(more->event)) on_transcription_event(st, more->event, t);
  }
}

}  // namespace talvenor
