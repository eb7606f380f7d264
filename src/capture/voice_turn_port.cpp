#include "capture/voice_turn_port.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "capture/capture_state.h"
#include "lib/log.h"
#include "platform/app.h"

namespace talvenor {
namespace {

std::mutex g_mu;
VoiceTurnRunner g_runner;
LiveVoicePort g_live;
TurnContextPort g_context;

void log_and_end_turn(AppHandle& app, VoiceTurnRequest req) {
  const double seconds = static_cast<double>(req.samples.size()) / std::max<std::uint32_t>(req.sample_rate, 1);
  log_out(fmt::format("[voice] clip accepted ({:.2f}s, {} samples @ {}Hz, mode={})", seconds, req.samples.size(),
                      req.sample_rate, mode_name(req.mode)));
  end_voice_turn(app);
}

}  // namespace

void set_voice_turn_runner(VoiceTurnRunner runner) {
  std::lock_guard lock(g_mu);
  g_runner = std::move(runner);
}

VoiceTurnRunner voice_turn_runner() {
  std::lock_guard lock(g_mu);
  if (g_runner) return g_runner;
  return log_and_end_turn;
}

void end_voice_turn(AppHandle& app) {
  if (auto audio = app.state<AudioState>()) {
    std::lock_guard lock(audio->mu);
    audio->recording_live = false;
    audio->is_processing = false;
    audio->utterance_active = false;
    audio->release_announced = false;
    audio->capture_end.reset();
  }
  app.emit("processing-end", nullptr);
}

void set_live_voice_port(LiveVoicePort port) {
  std::lock_guard lock(g_mu);
  g_live = std::move(port);
}

LiveVoicePort live_voice_port() {
  LiveVoicePort p;
  {
    std::lock_guard lock(g_mu);
    p = g_live;
  }
  if (!p.live_stream_exists)
    p.live_stream_exists = [] {
      return voice_flags::live_stream_active.load() || voice_flags::live_stream_started.load() ||
             voice_flags::live_stream_broken.load();
    };
  if (!p.abort_voice_turn)
    p.abort_voice_turn = [](AppHandle& app, const std::string& text) { app.emit("action-error", {{"text", text}}); };
  if (!p.answer_in_flight) p.answer_in_flight = [] { return voice_request_pending(); };
  return p;
}

void set_turn_context_port(TurnContextPort port) {
  std::lock_guard lock(g_mu);
  g_context = std::move(port);
}

TurnContextPort turn_context_port() {
  std::lock_guard lock(g_mu);
  return g_context;
}

}  // namespace talvenor
