/*
 * Cancels the live stream first, then resets the shared recording state under its lock and
 * notifies the windows if anything was running.
 */
#include "capture/voice_activity.h"

#include "capture/capture_state.h"
#include "capture/voice_turn_port.h"
#include "platform/app.h"

namespace talvenor {

void abort_voice_activity(AppHandle& app) {
  if (auto cancel = live_voice_port().cancel_live_voice) cancel();
  auto audio = app.state<AudioState>();
  if (!audio) return;
  std::lock_guard lock(audio->mu);
  // Must be read before the flags below are cleared.
  const bool running = audio->utterance_active || audio->recording_live || audio->is_processing;
  audio->recording_live = false;
  audio->is_processing = false;
  audio->utterance_active = false;
  audio->capture_end.reset();
  audio->release_announced = false;
  audio->released_at.reset();
  audio->samples.clear();
  // Context captures started under the earlier generation no longer match.
  audio->generation++;
  if (running) {
    app.emit("recording-aborted", nullptr);
    app.emit("processing-end", nullptr);
  }
}

}  // namespace talvenor
