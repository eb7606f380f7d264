// Every JSON message from the AI session's server, by its type.
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/version_gate.h"
#include "lib/log.h"
#include "platform/app.h"

namespace talvenor {
namespace {

// Routes one parsed server message by its "type" string to a hook, to a front-end event or to the
// shared connection record. Messages that are not objects, lack a string type or carry an unknown
// type are dropped without an error. The small helpers turn absent or wrongly typed members into
// null or nullopt, so the branches can pick a fallback instead of throwing. Voice requests and key
// mints get their outcome here, through the completion hooks.
const json* member(const json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& m, const char* key) {
  const json* v = member(m, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

void handle_server_message(AppHandle& app, AiWsConnectionState& state, json message) {
  if (!message.is_object()) return;
  auto type = string_member(message, "type");
  if (!type) return;
  const std::string& t = *type;
  // Works on its own copy of the hooks, so replacing them meanwhile does not affect this message;
  // each one is tested before the call because it may be empty.
  AiWsHooks hooks = ai_ws_hooks();

  if (t == "ready") {
    // exchange gives the previous value, so repeated "ready" messages log once per connection,
    // while the back-off reset and the key priming below run for each of them.
    bool was_ready = state.ready.exchange(true);
    state.reconnect_backoff_secs.store(2);
    if (!was_ready) {
      const json* stream = member(message, "stream");
      // Only a JSON true counts: a missing member or the string "true" logs stream=false.
      bool streaming = stream && stream->is_boolean() && stream->get<bool>();
      log_out(fmt::format("[ai_ws] \xE2\x9C\x85 connected & ready (stream={})", streaming));
    }
    if (hooks.ephemeral_rt_enabled && hooks.ephemeral_rt_enabled() && hooks.prime_ephemeral_key_pool)
      hooks.prime_ephemeral_key_pool(app, "assistant");
  } else if (t == "phase") {
    auto phase = string_member(message, "phase");
    if (!phase) return;
    if (*phase == "thinking" || *phase == "streaming") app.emit("processing-mode", json("assistant"));
    else if (*phase == "transcribing") app.emit("processing-mode", json("transcribing"));
  } else if (t == "token") {
    if (hooks.handle_stream_token) hooks.handle_stream_token(app, message);
  } else if (t == "error") {
    // Runs before the error is classified, so the early returns below also leave the answer stream
    // cancelled.
    if (hooks.cancel_answer_stream) hooks.cancel_answer_stream(app);
    auto code = string_member(message, "code");
    // Checked before the version test: an error that matches both is reported as server down and
    // raises no update notice.
    if (code && *code == "SERVER_DOWN") {
      app.emit("server-down-changed", json{{"down", true}});
      if (hooks.complete_voice_request)
        hooks.complete_voice_request(fail("We're unable to process your request at this time."));
      return;
    }
    if (message_requires_update(message)) {
      report_update_required(app, "voice request");
      if (hooks.complete_voice_request) hooks.complete_voice_request(fail(std::string(kVersionOutdatedText)));
      return;
    }
    std::string text = string_member(message, "message").value_or("WebSocket error");
    if (hooks.complete_voice_request) hooks.complete_voice_request(fail(std::move(text)));
  } else if (t == "function") {
    std::string name = string_member(message, "name").value_or("");
    const json* a = member(message, "arguments");
    // A call without "arguments" reaches the tool as an empty object, not as null.
    json args = a ? *a : json::object();
    if (hooks.set_tool_call_seen) hooks.set_tool_call_seen(true);
    if (hooks.run_tool_action) hooks.run_tool_action(app, name, args);
  } else if (t == "complete") {
    const json* p = member(message, "payload");
    // Without a "payload" the message is ignored and the voice request is not completed here.
    if (p && hooks.complete_voice_request) hooks.complete_voice_request(Result<json>(*p));
  } else if (t == "transcript") {
    // The running transcript is not used.
  } else if (t == "context_notice") {
    auto text = string_member(message, "text");
    if (text && !blank(*text)) app.emit("context-summarized-notice", json{{"text", *text}});
  } else if (t == "sync_correction") {
    const json* b = member(message, "bucket");
    if (b) app.emit("sync-correction", json{{"bucket", *b}});
  } else if (t == "realtime_mint_ok") {
    if (hooks.complete_realtime_mint) hooks.complete_realtime_mint(Result<json>(std::move(message)));
  } else if (t == "realtime_mint_err") {
    // No early return here: the waiting mint must still be failed below, even when an update is
    // reported.
    if (message_requires_update(message)) report_update_required(app, "key mint");
    std::string text = string_member(message, "message").value_or("Realtime mint failed");
    if (hooks.complete_realtime_mint) hooks.complete_realtime_mint(fail(std::move(text)));
  }
}

}  // namespace talvenor
