/*
 * Turns raw device buffers into mono float samples and feeds them to the shared recording state.
 * convert_samples widens a buffer to float, mono_samples reduces it to one channel, and
 * on_audio_samples passes the result through the pre-roll, the recording and the level meter.
 * These three steps share one hold of the AudioState lock, and the meter values are emitted after
 * it is released.
 */
#include "capture/sample_intake.h"

#include "capture/recording.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/app.h"

namespace talvenor {

// 32767 maps to exactly 1.0, while -32768 lands just below -1.0 because nothing clamps it.
float convert_i16(std::int16_t x) { return static_cast<float>(static_cast<double>(x) / 32767.0); }
float convert_i32(std::int32_t x) { return static_cast<float>(static_cast<double>(x) * (1.0 / 2147483648.0)); }
// Unsigned samples centre on the middle of the range: 0 becomes -1.0, 65535 becomes 1.0, and 32768
// is about 0.000015.
float convert_u16(std::uint16_t x) { return static_cast<float>((static_cast<double>(x) / 65535.0) * 2.0 - 1.0); }

namespace {
// T must be the stored sample type, since it sets the stride; b.samples counts single values
// across channels, not frames.
template <class T, class F>
std::vector<float> convert_all(const InputBuffer& b, F f) {
  std::vector<float> out(b.samples);
  const auto* bytes = static_cast<const unsigned char*>(b.data);
  for (std::size_t i = 0; i < b.samples; ++i) {
    T v;
    std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));  // buffers need not be aligned
    out[i] = f(v);
  }
  return out;
}
}  // namespace

std::vector<float> convert_samples(const InputBuffer& b) {
  if (!b.data || b.samples == 0) return {};
  switch (b.format) {
    case SampleFormat::I16: return convert_all<std::int16_t>(b, convert_i16);
    case SampleFormat::I32: return convert_all<std::int32_t>(b, convert_i32);
    case SampleFormat::U16: return convert_all<std::uint16_t>(b, convert_u16);
    // Already float, so the bytes are copied unchanged; NaN and infinity survive here and become 0
    // in mono_samples.
    case SampleFormat::F32: {
      std::vector<float> out(b.samples);
      std::memcpy(out.data(), b.data, b.samples * sizeof(float));
      return out;
    }
    default: return {};
  }
}

std::vector<float> pick_input_channel(std::span<const float> in, std::uint16_t channels, std::uint16_t channel) {
  std::size_t c = std::max<std::size_t>(channels, 1);
  // Integer division drops an incomplete last frame: 7 samples on 2 channels give 3 frames.
  std::size_t frames = in.size() / c;
  std::vector<float> out;
  if (channel >= c) return out;
  out.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float x = in[f * c + channel];
    out.push_back(std::isfinite(x) ? x : 0.0f);
  }
  return out;
}

std::uint16_t choose_input_channel(std::span<const float> in, std::uint16_t channels) {
  if (channels < 2) return 0;
  std::size_t frames = in.size() / channels;
  std::vector<double> sums(channels, 0.0);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t k = 0; k < channels; ++k) {
      float x = in[f * channels + k];
      if (std::isfinite(x)) sums[k] += static_cast<double>(x) * static_cast<double>(x);
    }
  double rms0 = std::sqrt(sums[0] / static_cast<double>(std::max<std::size_t>(frames, 1)));
  // Channel 0 is kept above this RMS even when another channel is louder.
  if (rms0 > 0.0001) return 0;
  std::uint16_t best = 0;
  // Raw sums rank the channels as RMS would, because every channel has the same frame count. A
  // silent stereo buffer compares 0 >= 0 and so yields channel 1.
  for (std::uint16_t k = 1; k < channels; ++k)
    if (sums[k] >= sums[best]) best = k;  // equal sums: the highest index wins
  return best;
}

std::vector<float> mono_samples(std::span<const float> in, std::uint16_t channels) {
  if (channels <= 1) {
    std::vector<float> out(in.begin(), in.end());
    for (float& x : out)
      if (!std::isfinite(x)) x = 0.0f;
    return out;
  }
  return pick_input_channel(in, channels, choose_input_channel(in, channels));
}

// Samples past five chunks are ignored: with 12 samples and a chunk of 2, the last two never
// count.
std::array<float, 5> chunk_peaks(std::span<const float> s, std::size_t chunk) {
  std::array<float, 5> peaks{};
  for (std::size_t i = 0; i < 5; ++i) {
    std::size_t begin = i * chunk;
    if (begin >= s.size()) break;
    std::size_t end = std::min(s.size(), begin + chunk);
    float p = 0.0f;
    for (std::size_t j = begin; j < end; ++j) {
      float a = std::fabs(s[j]);
      if (a > p) p = a;  // NaN compares false and is skipped
    }
    peaks[i] = p;
  }
  return peaks;
}

// At 48000 Hz this is 38400 samples; a rate of 0 counts as 1, so the capacity is at least one.
std::size_t preroll_capacity(std::uint32_t rate) {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(std::max<std::uint32_t>(rate, 1)) * 0.8));
}

void on_audio_samples(AudioState& audio, AppHandleSlot& slot, std::span<const float> in, std::uint16_t channels) {
  on_audio_samples(audio, slot, in, channels, AudioState::Clock::now());
}

void on_audio_samples(AudioState& audio, AppHandleSlot& slot, std::span<const float> in, std::uint16_t channels,
                      AudioState::Clock::time_point now) {
  if (in.empty()) return;
  std::vector<float> mono = mono_samples(in, channels);
  if (mono.empty()) return;

  // Results are carried out of the locked block in these locals, so the emit runs without audio.mu
  // and the two locks are never nested here.
  bool due = false;
  float level = 0.0f;
  std::array<float, 5> levels{};
  {
    std::lock_guard lock(audio.mu);
    // Pre-roll: the newest ceil(0.8 x rate) samples.
    std::size_t cap = preroll_capacity(audio.stream_rate);
    auto& pre = audio.preroll;
    if (mono.size() >= cap) {
      pre.assign(mono.end() - static_cast<std::ptrdiff_t>(cap), mono.end());
    } else {
      pre.insert(pre.end(), mono.begin(), mono.end());
      // The oldest samples go first: 38000 held plus 480 new against a cap of 38400 erases 80 from
      // the front.
      if (pre.size() > cap) pre.erase(pre.begin(), pre.begin() + static_cast<std::ptrdiff_t>(pre.size() - cap));
    }
    // Capture into the recording, which stops growing at the recording length limit.
    if ((audio.capture_end && now < *audio.capture_end) || audio.utterance_active) {
      const std::size_t limit = max_recording_samples(audio.stream_rate);
      if (audio.samples.size() < limit) {
        // Clips the last buffer so the recording ends exactly at the limit; later buffers add
        // nothing.
        const std::size_t take = std::min(mono.size(), limit - audio.samples.size());
        audio.samples.insert(audio.samples.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
      }
    }
    // Meter.
    if (!audio.recording_live) {
      // Clearing the meter lets the next live recording start from zero and emit on its first
      // buffer.
      audio.level_peak = 0.0f;
      audio.band_peaks.fill(0.0f);
      audio.last_level_emit.reset();
    } else {
      float p = 0.0f;
      for (float x : mono) {
        float a = std::fabs(x);
        if (a > p) p = a;
      }
      // The smoothing runs on every buffer, not just on emitted ones. From 0, a peak of 0.125
      // gives 0.04, which is shown as sqrt(0.04) x 2.8 = 0.56.
      audio.level_peak = audio.level_peak * 0.68f + p * 0.32f;
      // The minimum of 1 lets buffers under five samples still fill the first bands.
      std::size_t k = std::max<std::size_t>(mono.size() / 5, 1);
      auto b = chunk_peaks(mono, k);
      for (std::size_t i = 0; i < 5; ++i) audio.band_peaks[i] = audio.band_peaks[i] * 0.58f + b[i] * 0.42f;
      // With 10 ms buffers, an emit at 0 ms is followed by the next at 40 ms.
      if (!audio.last_level_emit || now - *audio.last_level_emit >= kMicLevelInterval) {
        audio.last_level_emit = now;
        due = true;
        level = std::min(1.0f, std::max(0.0f, std::sqrt(audio.level_peak) * 2.8f));
        for (std::size_t i = 0; i < 5; ++i)
          levels[i] = std::min(1.0f, std::max(0.0f, std::sqrt(audio.band_peaks[i]) * 3.2f));
      }
    }
  }
  if (!due) return;
  std::lock_guard lock(slot.mu);
  if (!slot.app) return;
  json payload = {{"level", level}, {"levels", json::array({levels[0], levels[1], levels[2], levels[3], levels[4]})}};
  slot.app->emit("mic-level", payload);
}

}  // namespace talvenor
