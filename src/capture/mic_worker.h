#pragma once
// The microphone worker: the one thread that opens and closes the input stream.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture/capture_state.h"
#include "core/core_state.h"
#include "lib/result.h"
#include "platform/audio_input.h"

namespace talvenor {

struct MicTimings {
  std::chrono::milliseconds settle{200};        // pause before looking a requested device up
  std::chrono::milliseconds retry_pause{300};   // between failed opens
  // A stream that breaks wakes the worker at once; this is how often an idle worker looks all the same.
  std::chrono::milliseconds health_check{60000};
  // A stream that broke (its device went away with the audio server, say) is opened again once the device
  // can be opened: first after `retry_pause`, then with pauses that double up to this long.
  std::chrono::milliseconds reopen_pause_max{2000};
};
inline constexpr int kMicOpenAttempts = 3;
inline constexpr std::uint32_t kPreferredStreamRate = 32000;

// An open input stream with the state its callbacks share with the worker.
struct OpenInputStream {
  std::unique_ptr<InputStream> stream;
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  StreamConfig config;
};

// Builds (without starting) a stream whose data callback converts to float and feeds the intake.
Result<std::unique_ptr<InputStream>> build_input_stream(AudioInputHost& host, const InputDevice& device,
                                                        const StreamConfig& config,
                                                        std::shared_ptr<AudioState> audio,
                                                        std::shared_ptr<AppHandleSlot> slot,
                                                        std::shared_ptr<std::atomic<bool>> failed,
                                                        std::function<void()> on_failure = {});
// Opens and starts a stream on the device: 32000 Hz when it accepts that, else its own rate. `on_failure`
// (any thread) runs after the stream's error callback has marked it failed.
Result<OpenInputStream> open_input_stream(AudioInputHost& host, const InputDevice& device,
                                          std::shared_ptr<AudioState> audio, std::shared_ptr<AppHandleSlot> slot,
                                          std::function<void()> on_failure = {});
// The error callback of every input stream.
void on_input_stream_error(const std::string& error);

// The worker thread's body: serves device requests until the channel closes.
void mic_stream_worker(std::shared_ptr<MicDeviceChannel> requests, std::shared_ptr<MicStreamState> stream_state,
                       std::shared_ptr<AudioState> audio, std::shared_ptr<AppHandleSlot> slot);
void mic_stream_worker(AudioInputHost& host, MicTimings timings, std::shared_ptr<MicDeviceChannel> requests,
                       std::shared_ptr<MicStreamState> stream_state, std::shared_ptr<AudioState> audio,
                       std::shared_ptr<AppHandleSlot> slot);

}  // namespace talvenor
