/*
 * Holds the replaceable functions that connect the recording to voice turns, live streams and
 * context capture. Setters store them in guarded globals; getters hand them out, with defaults for
 * the runner and some live-port members. Both the default runner and normal turns finish through
 * end_voice_turn.
 */
#include "capture/voice_turn_port.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "capture/capture_state.h"
#include "lib/guarded.h"
#include "lib/log.h"
#include "platform/app.h"

namespace talvenor {
namespace {

Guarded<VoiceTurnRunner> g_runner;
Guarded<LiveVoicePort> g_live;
Guarded<TurnContextPort> g_context;

void log_and_end_turn(AppHandle& app, VoiceTurnRequest req) {
  // A rate of 0 is raised to 1 to avoid dividing by zero; 96000 samples at 48000 Hz log as 2.00s.
  const double seconds = static_cast<double>(req.samples.size()) / std::max<std::uint32_t>(req.sample_rate, 1);
  log_out(fmt::format("[voice] clip accepted ({:.2f}s, {} samples @ {}Hz, mode={})", seconds, req.samples.size(),
                      req.sample_rate, mode_name(req.mode)));
  end_voice_turn(app);
}

}  // namespace

void set_voice_turn_runner(VoiceTurnRunner runner) { g_runner.set(std::move(runner)); }

VoiceTurnRunner voice_turn_runner() {
  if (VoiceTurnRunner runner = g_runner.get()) return runner;
  return log_and_end_turn;
}

void end_voice_turn(AppHandle& app) {
  if (auto audio = app.state<AudioState>()) {
    // The lock ends with this block, before "processing-end" is emitted.
    std::lock_guard lock(audio->mu);
    audio->recording_live = false;
    audio->is_processing = false;
    audio->utterance_active = false;
    audio->release_announced = false;
    audio->capture_end.reset();
  }
  app.emit("processing-end", nullptr);
}

void set_live_voice_port(LiveVoicePort port) { g_live.set(std::move(port)); }

LiveVoicePort live_voice_port() {
  // Defaults go into the returned port, not back into g_live. Members without a default here stay
  // empty, so callers must test them before calling.
  LiveVoicePort p = g_live.get();
  if (!p.live_stream_exists)
    p.live_stream_exists = [] {
      return voice_flags::live_stream_active.load() || voice_flags::live_stream_started.load() ||
             voice_flags::live_stream_broken.load();
    };
  if (!p.abort_voice_turn)
    p.abort_voice_turn = [](AppHandle& app, const std::string& text) { app.emit("action-error", {{"text", text}}); };
  if (!p.answer_in_flight) p.answer_in_flight = [] { return voice_request_pending(); };
  if (!p.stream_generation) p.stream_generation = [] { return std::uint64_t{0}; };
  return p;
}

void set_turn_context_port(TurnContextPort port) { g_context.set(std::move(port)); }

TurnContextPort turn_context_port() { return g_context.get(); }

}  // namespace talvenor
