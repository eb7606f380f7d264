/*
 * Turns mono float samples into the bytes of a 16-bit WAV and can keep those bytes on disk.
 * Padding and gain change the caller's vector in place, while resampling and encoding return new
 * buffers. The rate travels apart from the samples, so once a clip is resampled the later steps
 * need kClipRate, not the old rate. Saving goes through a temporary file, so a failed write leaves
 * the previous recording in place.
 */
#include "capture/clip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/app_paths.h"

namespace talvenor {

// Both ends get the full margin: 32000 Hz and 180 ms give 5760 zero samples before the clip and
// 5760 after it.
void pad_with_silence(std::vector<float>& clip, std::uint32_t rate, std::uint32_t ms) {
  std::uint64_t product = static_cast<std::uint64_t>(rate) * ms;
  // Below 1000 the margin is shorter than one sample, so the clip stays as it is.
  if (product < 1000) return;
  std::size_t n = static_cast<std::size_t>(product / 1000);
  clip.insert(clip.begin(), n, 0.0f);
  clip.insert(clip.end(), n, 0.0f);
}

void normalize_quiet_clip(std::vector<float>& clip, float target) {
  if (clip.empty()) return;
  float peak = 0.0f;
  for (float x : clip) {
    float a = std::fabs(x);
    if (a > peak) peak = a;
  }
  // A peak under 0.004 is left alone as near silence, where gain would mostly raise noise; a peak
  // at the target needs none.
  if (peak < 0.004f || peak >= target) return;
  // With a target of 0.97, a peak of 0.5 gets gain 1.94, while a peak of 0.05 would need 19.4 and
  // is held to 12, ending at 0.6.
  float gain = std::min(target / peak, 12.0f);
  log_out(fmt::format("[AUDIO] normalized quiet clip: peak {:.4f} → gain {:.1f}x", peak, gain));
  for (float& x : clip) x = std::min(1.0f, std::max(-1.0f, x * gain));
}

std::vector<float> resample_to_32k(const std::vector<float>& clip, std::uint32_t rate) {
  if (clip.empty()) return {};
  if (rate == kClipRate) return clip;
  double ratio = static_cast<double>(kClipRate) / static_cast<double>(rate);
  auto len = static_cast<std::size_t>(std::ceil(static_cast<double>(clip.size()) * ratio));
  std::vector<float> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    // Maps the output index back to a source position and blends its two neighbours. From 16000 Hz
    // the ratio is 2, so output 3 sits at 1.5, halfway between samples 1 and 2.
    double pos = static_cast<double>(i) / ratio;
    auto j = static_cast<std::size_t>(std::floor(pos));
    float a = j < clip.size() ? clip[j] : 0.0f;
    float b = j + 1 < clip.size() ? clip[j + 1] : a;
    auto frac = static_cast<float>(pos - static_cast<double>(j));
    out[i] = a + (b - a) * frac;
  }
  return out;
}

namespace {
void put_u16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xff));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>((x >> (8 * i)) & 0xff));
}
void put_tag(std::vector<std::uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); }
}  // namespace

Result<std::vector<std::uint8_t>> encode_wav(const std::vector<float>& clip, std::uint32_t rate) {
  std::uint64_t data_bytes = static_cast<std::uint64_t>(clip.size()) * 2;
  // The 32-bit RIFF size field holds the data plus 36 header bytes, so the sum has to fit.
  if (data_bytes > 0xFFFFFFFFull - 36) return fail("Number of samples exceeds the WAV size limit");
  if (rate == 0 || rate > 0x7FFFFFFFu) return fail("Invalid sample rate for a WAV file");
  std::vector<std::uint8_t> v;
  v.reserve(44 + data_bytes);
  put_tag(v, "RIFF");
  put_u32(v, static_cast<std::uint32_t>(36 + data_bytes));
  put_tag(v, "WAVE");
  put_tag(v, "fmt ");
  put_u32(v, 16);
  put_u16(v, 1);         // PCM
  put_u16(v, 1);         // mono
  put_u32(v, rate);
  put_u32(v, rate * 2);  // byte rate
  put_u16(v, 2);         // block align
  put_u16(v, 16);        // bits per sample
  put_tag(v, "data");
  put_u32(v, static_cast<std::uint32_t>(data_bytes));
  for (float x : clip) {
    std::int16_t s = 0;
    // NaN becomes a zero sample, since converting it to an integer is undefined.
    if (!std::isnan(x)) {
      float c = std::min(1.0f, std::max(-1.0f, x)) * 32767.0f;
      s = static_cast<std::int16_t>(std::trunc(std::min(32767.0f, std::max(-32768.0f, c))));
    }
    put_u16(v, static_cast<std::uint16_t>(s));
  }
  return v;
}

std::optional<std::filesystem::path> save_last_recording_in(const std::filesystem::path& base,
                                                            const std::vector<std::uint8_t>& wav) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = base / "recordings";
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  ::chmod(dir.c_str(), 0700);
  fs::path target = dir / "last-recording.wav";
  // Kept in the same folder as the target so that the rename replaces the old file in one step.
  fs::path tmp = dir / ".last-recording.wav.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::fchmod(fd, 0600);
  std::size_t off = 0;
  bool ok = true;
  while (off < wav.size()) {
    ssize_t w = ::write(fd, wav.data() + off, wav.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  // Flushed before the rename, so the final name does not come to point at data still unwritten.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return target;
}

void save_last_recording(AppHandle&, const std::vector<std::uint8_t>& wav) {
  auto base = local_app_data_dir();
  if (!base) return;
  if (auto path = save_last_recording_in(base.value(), wav))
    log_out(fmt::format("[AUDIO] Saved voicenote for review: {}", path->string()));
}

}  // namespace talvenor
