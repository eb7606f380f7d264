#include "capture/voice_activity.h"

#include "capture/capture_state.h"
#include "platform/app.h"

namespace talvenor {

void abort_voice_activity(AppHandle& app) {
  auto audio = app.state<AudioState>();
  if (!audio) return;
  bool was_active = false;
  {
    std::lock_guard lock(audio->mu);
    was_active = audio->utterance_active || audio->is_processing;
    audio->utterance_active = false;
    audio->is_processing = false;
    audio->samples.clear();
    audio->generation++;
  }
  if (was_active) {
    app.emit("recording-aborted", nullptr);
    app.emit("processing-end", nullptr);
  }
}

}  // namespace talvenor
