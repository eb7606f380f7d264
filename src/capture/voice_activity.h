#pragma once

namespace talvenor {
struct AppHandle;

// Cancels whatever voice activity runs: the live voice stream, the recording and the turn being
// processed. When a recording or a turn was under way it emits "recording-aborted" and "processing-end".
void abort_voice_activity(AppHandle& app);

}  // namespace talvenor
