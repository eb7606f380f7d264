// Microphone capture path: CPU share of one core while recording (conversion, intake, pre-roll,
// meter), and, with an audio server, the time from a selection request to a running stream.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/audio_devices.h"
#include "capture/mic_worker.h"
#include "capture/sample_intake.h"
#include "core/core_state.h"
#include "platform/linux/pulse_audio_input.h"

using namespace talvenor;
using namespace std::chrono_literals;

// CPU time of the calling thread only, so other threads do not count.
static double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Feeds 60 seconds of synthetic audio straight into the intake, as fast as it will go, and relates
// the CPU time used to those 60 seconds.
static void cpu_share(const char* what, SampleFormat format, std::uint32_t rate, std::uint16_t channels) {
  AudioState audio;
  AppHandleSlot slot;  // no windows: the meter still runs, the emit is skipped
  // No microphone worker runs in this part, so the recording state is set by hand.
  audio.stream_rate = rate;
  audio.utterance_active = true;
  audio.recording_live = true;
  // At 48 kHz this is 480 frames, which makes 960 interleaved values in stereo.
  const std::size_t frames = rate / 100;  // 10 ms buffers
  std::vector<std::int16_t> i16(frames * channels);
  std::vector<float> f32(frames * channels);
  for (std::size_t i = 0; i < i16.size(); ++i) {
    f32[i] = 0.3f * std::sin(i * 0.05f);
    // The sine peaks at 0.3, so the integer copy stays within about 9,830 either way.
    i16[i] = static_cast<std::int16_t>(f32[i] * 32767);
  }
  const int buffers = 6000;  // 60 s of audio
  // Room for one sample per frame is reserved before the clock starts, which keeps that growth out
  // of the figure.
  audio.samples.reserve(frames * buffers);
  double t0 = thread_cpu_seconds();
  for (int b = 0; b < buffers; ++b) {
    if (format == SampleFormat::F32) {
      // Float buffers go in directly; only the I16 run pays for a conversion.
      on_audio_samples(audio, slot, f32, channels);
    } else {
      auto f = convert_samples(InputBuffer{format, i16.data(), i16.size()});
      on_audio_samples(audio, slot, f, channels);
    }
  }
  double cpu = thread_cpu_seconds() - t0;
  // For example, 0.06 s of CPU over 60 s of audio prints as 0.1 %.
  std::printf("capture path, %-22s %.4f %% of one core (%.1f ms CPU for 60 s of audio)\n", what, cpu / 60.0 * 100,
              cpu * 1000);
}

int main() {
  cpu_share("F32 mono 32 kHz:", SampleFormat::F32, 32000, 1);
  cpu_share("I16 stereo 48 kHz:", SampleFormat::I16, 48000, 2);
  cpu_share("F32 stereo 48 kHz:", SampleFormat::F32, 48000, 2);

  if (!std::getenv("PULSE_SERVER")) {
    std::printf("selection to running stream: skipped (no PULSE_SERVER; run under tools/test-desktop.sh)\n");
    return 0;
  }
  auto host = make_pulse_audio_input();
  set_audio_input_host(host);
  auto ch = std::make_shared<MicDeviceChannel>();
  auto st = std::make_shared<MicStreamState>();
  auto audio = std::make_shared<AudioState>();
  auto slot = std::make_shared<AppHandleSlot>();
  // The worker gets its requests through the channel and reports through the shared stream state,
  // which this thread polls.
  std::thread worker([&] { mic_stream_worker(ch, st, audio, slot); });
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ch->send(std::string("Test_Microphone"));
    while (!st->open.load()) std::this_thread::sleep_for(200us);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Deselecting and waiting for the stream to close makes each round start from a closed stream;
    // this part is not timed.
    ch->send(std::nullopt);
    while (st->open.load()) std::this_thread::sleep_for(200us);
  }
  // The channel is closed before the join so that the worker can finish.
  ch->close();
  worker.join();
  std::sort(ms.begin(), ms.end());
  std::printf("selection to running stream: median %.1f ms (min %.1f, max %.1f; includes the 200 ms settle)\n",
              ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
