#include "voice_turn/voice_reply.h"

#include <mutex>

#include "ai_session/ai_ws.h"
#include "platform/app.h"

namespace talvenor {
namespace {

// What the AI session offers before its voice-stream part is installed: readiness and the live flags; no
// stream can be opened, so a turn ends with "Could not connect to voice processing".
struct SessionOnlyTransport final : VoiceTransport {
  bool ai_ws_ready() override { return talvenor::ai_ws_ready(); }
  boost::asio::awaitable<void> ensure_ai_ws_connected(AppHandle& app) override {
    (void)co_await talvenor::ensure_ai_ws_connected(&app);
  }
  bool voice_request_pending() override { return talvenor::voice_request_pending(); }
  LiveFlags live_stream_flags() override {
    return {voice_flags::live_stream_active.load(), voice_flags::live_stream_started.load(),
            voice_flags::live_stream_broken.load()};
  }
  boost::asio::awaitable<bool> start_live_voice_stream(AppHandle&, std::string, std::uint32_t) override {
    co_return false;
  }
  void forward_pcm_block(std::span<const float>) override {}
  void cancel_live_voice() override {
    voice_flags::live_stream_active = false;
    voice_flags::live_stream_started = false;
    voice_flags::live_stream_broken = false;
  }
  void mark_hotkey_release_time() override {}
  boost::asio::awaitable<Result<json>> finish_live_voice_stream(AppHandle&, TurnContextInput) override {
    co_return fail("Could not connect to voice processing. Please try again.");
  }
  boost::asio::awaitable<Result<json>> await_voice_response() override { co_return fail("No voice request in flight"); }
  std::optional<std::string> active_answer_stream_id() override { return std::nullopt; }
  std::optional<std::string> streamed_text_so_far() override { return std::nullopt; }
  void cancel_answer_stream(AppHandle&) override {}
  void complete_answer(AppHandle& app, const std::string& text, std::optional<std::uint64_t> percent) override {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    json payload{{"message", text}};
    if (percent) payload["context_usage_percent"] = *percent;
    app.emit("ai-answer", payload);
  }
  bool dictation_stream_active() override { return false; }
  void finish_dictation_stream(AppHandle&, const std::string&) override {}
  void record_turn_history(const std::string&, const std::string&) override {}
  bool take_turn_tools_executed() override { return false; }
};

std::mutex g_mu;
std::shared_ptr<VoiceTransport> g_transport;
VoiceTurnHooks g_hooks;

}  // namespace

void install_voice_transport(std::shared_ptr<VoiceTransport> transport) {
  std::lock_guard lock(g_mu);
  g_transport = std::move(transport);
}

std::shared_ptr<VoiceTransport> voice_transport() {
  std::lock_guard lock(g_mu);
  if (!g_transport) g_transport = std::make_shared<SessionOnlyTransport>();
  return g_transport;
}

void install_voice_turn_hooks(VoiceTurnHooks hooks) {
  std::lock_guard lock(g_mu);
  g_hooks = std::move(hooks);
}

VoiceTurnHooks voice_turn_hooks() {
  std::lock_guard lock(g_mu);
  return g_hooks;
}

}  // namespace talvenor
