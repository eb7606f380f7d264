/*
 * Maps a tool call's name to its effect: most become an "action-..." event for the front end, text
 * is typed directly, and a screen request is answered with a ToolResult sent to the AI session.
 * Arguments that do not fit are dropped without an error, and an unknown name does nothing. The
 * capture function is shared state behind a mutex, and installing the hook is what connects the
 * session to this dispatch.
 */
#include "voice_turn/tool_actions.h"
#include "context/screen_capture.h"

#include <mutex>

#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/live_stream.h"
#include "lib/log.h"
#include "platform/app.h"
#include "settings/user_settings.h"
#include "voice_turn/assistant_actions.h"
#include "output/typing.h"

namespace talvenor {
namespace {

std::mutex g_mu;
std::function<std::optional<std::string>()> g_capture;

// Non-object args, a missing key and a value of another type all give the fallback, so callers
// need no type checks of their own.
std::string string_or(const json& args, const char* key, std::string fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

void add_dictionary(AppHandle& app, const json& entry) {
  // An entry without a word is dropped, which also covers array elements that are not objects; a
  // missing definition goes out as empty text.
  const std::string word = string_or(entry, "word", "");
  if (word.empty()) return;
  app.emit("action-add-dictionary",
           json{{"word", word}, {"definition", string_or(entry, "definition", "")}, {"source", "ai"}});
}

}  // namespace

void install_screen_capture(std::function<std::optional<std::string>()> capture) {
  std::lock_guard lock(g_mu);
  g_capture = std::move(capture);
}

void run_tool_action(AppHandle& app, std::string_view name, const json& args) {
  if (name == "set_timer") {
    // The key is checked first because reading a missing key from a const json object is
    // undefined.
    if (!args.is_object() || !args.contains("seconds")) return;
    auto s = whole_seconds(args["seconds"]);
    // Accepts 1 to 86400 seconds, one full day; 0 and 86401 are both dropped without an event.
    if (!s || *s < 1 || *s > 86400) return;
    app.emit("action-set-timer", json{{"seconds", *s}});
  } else if (name == "start_stopwatch") {
    app.emit("action-start-stopwatch", json::object());
  } else if (name == "set_reminder") {
    app.emit("action-set-reminder",
             json{{"text", string_or(args, "text", "New Reminder")}, {"time_24h", string_or(args, "time_24h", "")}});
  } else if (name == "add_scratchpad") {
    const std::string text = string_or(args, "text", "");
    if (!should_type_text(text)) {
      log_out("[add_scratchpad] skipped duplicate");
      return;
    }
    app.emit("action-add-scratchpad", json{{"text", text}});
  } else if (name == "add_dictionary") {
    add_dictionary(app, args);
  } else if (name == "learn_personal_entities") {
    if (!args.is_object() || !args.contains("entries") || !args["entries"].is_array()) return;
    for (const auto& e : args["entries"]) add_dictionary(app, e);
  } else if (name == "type_text" || name == "replace_selected_text") {
    type_action_text(app, trim_white_space(string_or(args, "text", "")));
  } else if (name == "inspect_screen") {
    // The ephemeral check comes before the processor check, and neither early return sends a
    // ToolResult.
    if (rt_flags::ephemeral_turn_active.load()) {
      log_out("[ai_ws] inspect_screen (ephemeral) — local input_image path");
      return;
    }
    if (!is_enhanced_processor(app)) {
      log_out("[ai_ws] inspect_screen blocked — Enhanced only");
      return;
    }
    log_out("[ai_ws] inspect_screen → capturing full-screen JPEG (≤1280 long side)");
    // Copied under the lock but called after its release, so a slow capture does not hold up
    // install_screen_capture.
    std::function<std::optional<std::string>()> capture;
    {
      std::lock_guard lock(g_mu);
      capture = g_capture;
    }
    std::optional<std::string> image = capture ? capture() : std::nullopt;
    if (image) {
      // Four Base64 characters carry three bytes, so 200000 characters are logged as 200000 * 3 /
      // 4096 = 146 KB.
      log_out(fmt::format("[ai_ws] inspect_screen captured {} base64 chars (~{} KB jpeg)", image->size(),
                          image->size() * 3 / 4096));
    } else {
      log_out("[ai_ws] inspect_screen capture failed");
    }
    auto sender = ai_ws_command_sender();
    if (!sender) return;
    // Sent after a failed capture too, with an empty image, so the session still gets a result for
    // the call.
    sender.value().send(ai_ws_cmd::ToolResult{"inspect_screen", image});
  }
}

std::vector<json> tool_calls_to_json(const std::vector<ToolCall>& calls) {
  std::vector<json> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(json{{"name", c.name}, {"args", c.args}});
  return out;
}

// The capture is installed before the hook, so an inspect_screen call arriving through the hook
// already finds it.
void install_tool_action_hook() {
  // "A look at the screen": the primary screen as JPEG (run_tool_action lets it run only with "Enhanced").
  install_screen_capture([] { return capture_screen_jpeg_base64(); });
  AiWsHooks hooks = ai_ws_hooks();
  hooks.run_tool_action = [](AppHandle& app, const std::string& name, const json& args) {
    run_tool_action(app, name, args);
  };
  set_ai_ws_hooks(std::move(hooks));
}

}  // namespace talvenor
