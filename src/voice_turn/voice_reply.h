#pragma once
// What a voice turn needs of the AI session (the live voice stream, the finished reply and the streamed
// answer) and of its other neighbours (connectivity, cost report, reply typing window). The AI session
// installs its transport at start-up; tests install fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// The backend's final reply to a voice turn: a JSON object chosen by `type`.
using VoiceReply = json;

// The values a voice turn hands to the AI session when it finishes the live stream.
struct TurnContextInput {
  std::string route;  // "auto", "assistant" or "dictation"
  std::string app_context;
  std::string text;  // always empty for a voice turn
  std::string user_local_time_rfc3339;
  float audio_duration_secs = 0.0f;
  std::optional<json> dictational_tones;
  std::optional<std::string> conversational_tone;
  std::string speech_locale;
  std::optional<std::string> recent_prompts;  // `client_recent_prompts`
  std::optional<std::string> dictation_context;
  std::optional<std::string> selected_text;
};

// The AI session's side of a voice turn.
struct VoiceTransport {
  virtual ~VoiceTransport() = default;

  // Readiness.
  virtual bool ai_ws_ready() = 0;
  virtual boost::asio::awaitable<void> ensure_ai_ws_connected(AppHandle& app) = 0;
  virtual bool voice_request_pending() = 0;

  // The live voice stream.
  struct LiveFlags {
    bool active = false, started = false, broken = false;
  };
  virtual LiveFlags live_stream_flags() = 0;
  virtual boost::asio::awaitable<bool> start_live_voice_stream(AppHandle& app, std::string route,
                                                               std::uint32_t sample_rate) = 0;
  virtual void forward_pcm_block(std::span<const float> samples) = 0;
  virtual void cancel_live_voice() = 0;
  virtual void mark_hotkey_release_time() = 0;
  virtual boost::asio::awaitable<Result<json>> finish_live_voice_stream(AppHandle& app, TurnContextInput input) = 0;
  virtual boost::asio::awaitable<Result<json>> await_voice_response() = 0;

  // The streamed answer and the streamed dictation of the turn.
  virtual std::optional<std::string> active_answer_stream_id() = 0;
  virtual std::optional<std::string> streamed_text_so_far() = 0;
  virtual void cancel_answer_stream(AppHandle& app) = 0;
  virtual void complete_answer(AppHandle& app, const std::string& text, std::optional<std::uint64_t> percent) = 0;
  virtual bool dictation_stream_active() = 0;
  virtual void finish_dictation_stream(AppHandle& app, const std::string& final_text) = 0;
  virtual void record_turn_history(const std::string& user_text, const std::string& assistant_text) = 0;
  // Reads and clears the flag by which tool calls already carried out while the answer streamed stop the
  // reply's own actions from running again.
  virtual bool take_turn_tools_executed() = 0;
};

// The installed transport; a stand-in that reports "not ready" until the AI session installs its own.
void install_voice_transport(std::shared_ptr<VoiceTransport> transport);
std::shared_ptr<VoiceTransport> voice_transport();

// The other neighbours of a voice turn; an empty hook does the documented default.
struct VoiceTurnHooks {
  // True when the network answers (default: true, the AI session's own connect then decides).
  std::function<boost::asio::awaitable<bool>()> probe_connectivity;
  // Keeps the backend's cost figures of the turn for its report.
  std::function<void(const json&)> store_cost_breakdown;
  // At most one report per turn: mode text and the reply's milestones.
  std::function<void(AppHandle&, const std::string& mode, const std::optional<json>& milestones)> report_turn_cost;
  // Arms the reply typing window for an answer that was shown.
  std::function<void(AppHandle&, const std::string& text)> start_reply_typing_window;
};
void install_voice_turn_hooks(VoiceTurnHooks hooks);
VoiceTurnHooks voice_turn_hooks();

}  // namespace talvenor
