#pragma once
// Tool calls that arrive while an assistant answer is still streaming, carried out at once.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// The screen image as standard Base64 JPEG text; none when it cannot be captured. Until the screen capture
// is installed, none.
void install_screen_capture(std::function<std::optional<std::string>()> capture);

// Carries out one tool call; returns when it is done. Never fails.
void run_tool_action(AppHandle& app, std::string_view name, const json& arguments);

struct ToolCall {
  std::string name;
  json args;
};
std::vector<json> tool_calls_to_json(const std::vector<ToolCall>& calls);

// Hands run_tool_action to the AI session, keeping the session's other hooks, and installs the screen
// capture that `inspect_screen` sends back.
void install_tool_action_hook();

}  // namespace talvenor
