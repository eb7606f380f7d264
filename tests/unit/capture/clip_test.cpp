/*
 * Checks the steps that turn a clip of float samples into the bytes of a WAV file, and the saving
 * of such bytes to disk. Padding and normalising change the vector in place, while resampling and
 * encoding return a new result, so the tests inspect either the same clip or the returned value.
 * Small helpers read little-endian numbers back out of the encoded bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "capture/clip.h"

namespace talvenor {
namespace {

// The silence per side is rate * ms / 1000 samples, rounded down: 44100 * 180 / 1000 = 7938, while
// 1 * 999 / 1000 gives 0 and leaves the clip as it was.
TEST(ClipPadding, ZerosAtBothEndsAtTheStreamRate) {
  struct Case {
    std::uint32_t rate, ms;
    std::size_t per_side;
  } cases[] = {{32000, 180, 5760}, {48000, 180, 8640}, {44100, 180, 7938}, {1, 999, 0}, {1, 1000, 1}};
  for (const auto& c : cases) {
    std::vector<float> clip{0.5f, -0.5f};
    pad_with_silence(clip, c.rate, c.ms);
    ASSERT_EQ(clip.size(), 2 + 2 * c.per_side) << c.rate;
    if (c.per_side) {
      EXPECT_EQ(clip.front(), 0.0f);
      EXPECT_EQ(clip[c.per_side], 0.5f);
      EXPECT_EQ(clip[c.per_side + 1], -0.5f);
      EXPECT_EQ(clip.back(), 0.0f);
    }
  }
}

TEST(ClipNormalisation, QuietClipsRaisedLoudOnesUntouched) {
  struct Case {
    float peak;
    float expected_peak;
  } cases[] = {
      {0.2f, 0.97f},           // x 4.85
      {0.05f, 0.6f},           // x 12 at most
      {0.004f, 0.048f},        // exactly 0.004 is raised
      {0.0039f, 0.0039f},      // below: untouched
      {0.003f, 0.003f},
      {0.98f, 0.98f},          // already loud
      {0.97f, 0.97f},
  };
  for (const auto& c : cases) {
    // The peak is in the negative sample, so it has to be found by magnitude, and the NaN must not
    // disturb it.
    std::vector<float> clip{c.peak / 2, -c.peak, std::numeric_limits<float>::quiet_NaN()};
    normalize_quiet_clip(clip, kClipTargetPeak);
    EXPECT_NEAR(std::fabs(clip[1]), c.expected_peak, 1e-5) << c.peak;
    EXPECT_NEAR(clip[0], c.expected_peak / 2, 1e-5) << c.peak;
  }
  std::vector<float> empty;
  normalize_quiet_clip(empty, kClipTargetPeak);
  EXPECT_TRUE(empty.empty());
}

TEST(ClipResampling, LinearInterpolationTo32k) {
  // Going from 48000 to 32000 steps 1.5 input samples at a time: position 1.5 lies halfway between
  // 1.0 and 0.0, giving 0.5.
  EXPECT_EQ(resample_to_32k({0.0f, 1.0f, 0.0f}, 48000), (std::vector<float>{0.0f, 0.5f}));
  // The step is 0.5 here, and position 1.5 lies past the last input sample, so that sample is
  // held.
  EXPECT_EQ(resample_to_32k({0.0f, 1.0f}, 16000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  std::vector<float> same{0.1f, 0.2f, 0.3f};
  EXPECT_EQ(resample_to_32k(same, 32000), same);
  EXPECT_TRUE(resample_to_32k({}, 48000).empty());
  EXPECT_EQ(resample_to_32k(std::vector<float>(48000, 0.25f), 48000).size(), 32000u);
  EXPECT_EQ(resample_to_32k(std::vector<float>(441, 0.25f), 44100).size(), 320u);
}

TEST(ClipPreparation, At32kDurationIsLengthPlusMargins) {
  std::vector<float> clip(32000, 0.5f);
  pad_with_silence(clip, 32000, kClipPaddingMs);
  normalize_quiet_clip(clip, kClipTargetPeak);
  auto c32 = resample_to_32k(clip, 32000);
  // The margins are 5760 samples on each side, 11520 together, so one second of sound becomes
  // 43520 / 32000 = 1.36 seconds.
  EXPECT_FLOAT_EQ(static_cast<float>(c32.size()) / 32000.0f, (32000.0f + 11520.0f) / 32000.0f);
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because a set high bit would otherwise
  // land in the sign bit of an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t i16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(WavEncoding, CanonicalHeaderAndSampleValues) {
  std::vector<float> clip{0.0f, 1.0f, -1.0f, 1.5f, -2.0f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(),
                          0.99999f};
  auto wav = encode_wav(clip, 32000);
  ASSERT_TRUE(wav.ok());
  const auto& b = wav.value();
  ASSERT_EQ(b.size(), 44 + 2 * clip.size());
  // Nine 16-bit samples make 18 data bytes, and the RIFF size is 44 + 18 - 8 = 54. The byte rate
  // is 32000 * 2 = 64000, stored as 00 fa 00 00.
  const std::uint8_t header[] = {'R', 'I', 'F', 'F', 54, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 16, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x7d, 0, 0, 0x00, 0xfa, 0, 0,
                                 2, 0, 16, 0, 'd', 'a', 't', 'a', 18, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), header, 44), 0);
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  // Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
  // 16383. NaN becomes 0.
  std::int16_t expected[] = {0, 32767, -32767, 32767, -32767, 16383, -16383, 0, 32766};
  for (std::size_t i = 0; i < clip.size(); ++i) EXPECT_EQ(i16_at(b, 44 + 2 * i), expected[i]) << i;
}

TEST(WavEncoding, EmptyClipAndOtherRate) {
  auto wav = encode_wav({}, 48000);
  ASSERT_TRUE(wav.ok());
  ASSERT_EQ(wav->size(), 44u);
  EXPECT_EQ(u32_at(wav.value(), 24), 48000u);
  EXPECT_EQ(u32_at(wav.value(), 28), 96000u);
  EXPECT_EQ(u32_at(wav.value(), 40), 0u);
}

TEST(LastRecording, WrittenWholeWithPrivateMode) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal clears leftovers of an earlier run.
  fs::path base = fs::temp_directory_path() / ("talvenor-clip-" + std::to_string(::getpid()));
  fs::remove_all(base);
  std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  auto path = save_last_recording_in(base / "deep" / "dir", bytes);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, base / "deep" / "dir" / "recordings" / "last-recording.wav");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Overwritten by the next clip.
  std::vector<std::uint8_t> next{9};
  ASSERT_TRUE(save_last_recording_in(base / "deep" / "dir", next));
  std::ifstream in(*path, std::ios::binary);
  // The second clip is shorter than the first, so a single byte here shows that no old tail
  // remains.
  std::vector<char> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, std::vector<char>{9});
  // A directory that cannot be made: nothing, no crash.
  std::ofstream(base / "file") << "x";
  EXPECT_FALSE(save_last_recording_in(base / "file", bytes));
  fs::remove_all(base);
}

}  // namespace
}  // namespace talvenor
