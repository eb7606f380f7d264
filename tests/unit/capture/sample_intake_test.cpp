/*
 * Feeds hand-made buffers through the audio intake and checks the results stage by stage:
 * conversion to float, reduction to one channel, chunk peaks, pre-roll, utterance capture and
 * microphone level events. The first tests call the stage functions alone; the later ones call
 * on_audio_samples, which carries a buffer through pre-roll, capture and meter and leaves its
 * results in an AudioState. That state lasts across calls, so the order of the buffers and the
 * times passed with them decide the expected values. Passing the time in lets the tests check
 * limits without waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/sample_intake.h"
#include "fakes/fake_app.h"

namespace talvenor {
namespace {

using Clock = AudioState::Clock;
using namespace std::chrono_literals;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SampleConversion, ValuesOfEachFormat) {
  // The i16 scale divides by 32767, so the top value gives full scale and -32768 goes slightly
  // past it: 32768 / 32767 is about 1.0000305.
  EXPECT_FLOAT_EQ(convert_i16(32767), 1.0f);
  EXPECT_FLOAT_EQ(convert_i16(0), 0.0f);
  EXPECT_NEAR(convert_i16(-32768), -1.0000305f, 1e-7);
  EXPECT_LT(convert_i16(-32768), -1.0f);  // no clamping
  // The i32 scale divides by 2^31 instead, so the lowest value gives exactly -1 and 2^30 gives
  // 0.5.
  EXPECT_EQ(convert_i32(std::numeric_limits<std::int32_t>::min()), -1.0f);
  EXPECT_FLOAT_EQ(convert_i32(1 << 30), 0.5f);
  EXPECT_EQ(convert_u16(0), -1.0f);
  EXPECT_EQ(convert_u16(65535), 1.0f);
  // With 0 and 65535 mapped to -1 and 1, the middle lies at 32767.5 and no integer gives 0. 32768
  // is off by 0.5 / 32767.5, about 1.5e-5, hence the tolerance.
  EXPECT_NEAR(convert_u16(32768), 0.0f, 2e-5);

  std::vector<std::int16_t> i16{32767, -32768, 0};
  auto f = convert_samples(InputBuffer{SampleFormat::I16, i16.data(), i16.size()});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  std::vector<std::uint16_t> u16{0, 65535};
  f = convert_samples(InputBuffer{SampleFormat::U16, u16.data(), u16.size()});
  EXPECT_EQ(f, (std::vector<float>{-1.0f, 1.0f}));
  std::vector<std::uint8_t> u8{1, 2};
  // U8 input gives an empty vector, not an error and not converted values.
  EXPECT_TRUE(convert_samples(InputBuffer{SampleFormat::U8, u8.data(), u8.size()}).empty());
}

TEST(MonoReduction, ChannelChoice) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  } cases[] = {
      {"mono passes through", {0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
      {"zero channels count as mono", {0.5f}, 0, {0.5f}},
      {"silent left: right channel", {0.0f, 0.5f, 0.0f, -0.4f}, 2, {0.5f, -0.4f}},
      {"all zeros: highest index", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 3, {0.0f, 0.0f}},
      {"left just above 0.0001 wins", {0.00011f, 0.9f, 0.00011f, 0.9f}, 2, {0.00011f, 0.00011f}},
      {"left at 0.0001 loses", {0.0001f, 0.9f, 0.0001f, 0.9f}, 2, {0.9f, 0.9f}},
      {"trailing partial frame dropped", {0.2f, 0.0f, 0.3f}, 2, {0.2f}},
      {"non-finite in stereo becomes 0", {0.5f, 0.0f, kNaN, 0.0f, kInf, 0.0f}, 2, {0.5f, 0.0f, 0.0f}},
      {"non-finite in mono becomes 0", {kNaN, 0.5f, -kInf}, 1, {0.0f, 0.5f, 0.0f}},
      {"shorter than a frame", {0.3f}, 2, {}},
  };
  // Exact comparison works because samples are copied from one chosen channel, not mixed. A left
  // channel above 0.0001 wins even against a much louder right one; otherwise the loudest channel
  // is taken.
  for (const auto& c : cases) EXPECT_EQ(mono_samples(c.in, c.channels), c.out) << c.what;
}

TEST(MonoReduction, EqualSumsPickHighestIndexAndLoudestOtherwise) {
  // Left silent; channels 1 and 2 equal -> 2; channel 1 louder -> 1.
  EXPECT_EQ(choose_input_channel(std::vector<float>{0, 0.3f, 0.3f}, 3), 2);
  EXPECT_EQ(choose_input_channel(std::vector<float>{0, 0.4f, 0.3f}, 3), 1);
}

TEST(ChunkPeaks, Cases) {
  EXPECT_EQ(chunk_peaks(std::vector<float>{0.1f, -0.2f, 0.3f}, 1), (std::array<float, 5>{0.1f, 0.2f, 0.3f, 0, 0}));
  std::vector<float> s(441, 0.0f);
  // 441 / 5 gives chunks of 88, and 5 * 88 is 440, so index 440 is left over while index 439 is
  // the last sample of the fifth chunk. The louder 0.9 must therefore not show.
  s[440] = 0.9f;  // lies in no chunk of 88
  s[439] = 0.5f;
  auto p = chunk_peaks(s, std::max<std::size_t>(s.size() / 5, 1));
  EXPECT_EQ(p[4], 0.5f);
  EXPECT_EQ(chunk_peaks(std::vector<float>{kNaN, 0.2f}, 1)[0], 0.0f);
}

// The pre-roll holds 0.8 s of samples: 32000 * 0.8 is 25600. A rate of 0 still gives a capacity of
// 1.
TEST(PreRoll, CapacityAndTrim) {
  EXPECT_EQ(preroll_capacity(32000), 25600u);
  EXPECT_EQ(preroll_capacity(48000), 38400u);
  EXPECT_EQ(preroll_capacity(44100), 35280u);
  EXPECT_EQ(preroll_capacity(0), 1u);

  AudioState a;
  AppHandleSlot slot;
  // 10 s at 32000 Hz in 10 ms buffers; the value is the sample index.
  std::vector<float> buf(320);
  for (int b = 0; b < 1000; ++b) {
    for (int i = 0; i < 320; ++i) buf[i] = static_cast<float>(b * 320 + i);
    on_audio_samples(a, slot, buf, 1);
    ASSERT_LE(a.preroll.size(), 25600u);
  }
  ASSERT_EQ(a.preroll.size(), 25600u);
  // Using the sample index as the value shows which samples were kept: the oldest left is 294400,
  // so trimming takes from the front. Integers of this size are exact in a float.
  EXPECT_EQ(a.preroll.front(), static_cast<float>(320000 - 25600));
  EXPECT_EQ(a.preroll.back(), 319999.0f);
  EXPECT_TRUE(a.samples.empty());
  // A lower rate trims at the next buffer; a buffer longer than the window keeps its tail.
  a.stream_rate = 100;
  // At a rate of 100 the window is 80 samples, so both the old content and the first 120 samples
  // of this buffer go.
  on_audio_samples(a, slot, std::vector<float>(200, 1.0f), 1);
  EXPECT_EQ(a.preroll.size(), 80u);
}

// Samples are kept while an utterance is active or while the time is before capture_end. The end
// is exclusive: a buffer at 9 ms is added, one at exactly 10 ms is not.
TEST(Capture, WhileUtteranceOrBeforeCaptureEnd) {
  AudioState a;
  AppHandleSlot slot;
  auto now = Clock::now();
  std::vector<float> buf{0.1f, 0.2f};
  on_audio_samples(a, slot, buf, 1, now);
  EXPECT_TRUE(a.samples.empty());
  a.utterance_active = true;
  on_audio_samples(a, slot, buf, 1, now);
  EXPECT_EQ(a.samples.size(), 2u);
  a.utterance_active = false;
  a.capture_end = now + 10ms;
  on_audio_samples(a, slot, buf, 1, now + 9ms);
  EXPECT_EQ(a.samples.size(), 4u);
  on_audio_samples(a, slot, buf, 1, now + 10ms);
  EXPECT_EQ(a.samples.size(), 4u);
}

// Joins an AudioState to a fake app through the handle slot, so that the emitted level events can
// be read back.
class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override { slot.set(&app); }
  // Returns a copy of the level events recorded so far, so call it again after each step that may
  // emit.
  std::vector<testing::EmittedEvent> levels() {
    std::vector<testing::EmittedEvent> out;
    for (auto& e : app.events())
      if (e.name == "mic-level") out.push_back(e);
    return out;
  }
  testing::FakeApp app;
  AppHandleSlot slot;
  AudioState a;
};

TEST_F(MeterTest, SmoothingAndPayload) {
  a.recording_live = true;
  auto t = Clock::now();
  std::vector<float> buf{0.1f, -0.5f, 0.0f, 0.2f, 0.3f};
  on_audio_samples(a, slot, buf, 1, t);
  // Smoothing starts from 0 and takes 0.32 of the new peak for the level but 0.42 for a band. With
  // five samples each band holds one sample, so band 1 sees the 0.5.
  EXPECT_FLOAT_EQ(a.level_peak, 0.5f * 0.32f);
  EXPECT_FLOAT_EQ(a.band_peaks[1], 0.5f * 0.42f);
  auto ev = levels();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "");
  float level = ev[0].payload["level"].get<float>();
  // The square root lifts quiet input: sqrt(0.16) * 2.8 is 1.12, which is cut to 1. Band 0 stays
  // below the limit at sqrt(0.042) * 3.2, about 0.66.
  EXPECT_FLOAT_EQ(level, std::min(1.0f, std::sqrt(0.16f) * 2.8f));
  ASSERT_EQ(ev[0].payload["levels"].size(), 5u);
  EXPECT_FLOAT_EQ(ev[0].payload["levels"][2].get<float>(), 0.0f);
  EXPECT_FLOAT_EQ(ev[0].payload["levels"][0].get<float>(), std::min(1.0f, std::sqrt(0.042f) * 3.2f));
  // Second buffer: smoothed with the first.
  on_audio_samples(a, slot, buf, 1, t + 1ms);
  // The old level keeps 0.68 of its value, giving 0.1088 + 0.16 = 0.2688. Smoothing advances with
  // this buffer although it comes only 1 ms after the last event.
  EXPECT_FLOAT_EQ(a.level_peak, 0.16f * 0.68f + 0.16f);
}

TEST_F(MeterTest, ThrottledToOneEventPer32ms) {
  a.recording_live = true;
  auto t0 = Clock::now();
  std::vector<float> buf(320, 0.25f);
  // The gap counts from the last event sent: 30 ms is too soon, 40 ms sends, 70 ms is again 30 ms
  // after that, and 80 ms sends.
  for (int i = 0; i < 10; ++i) on_audio_samples(a, slot, buf, 1, t0 + i * 10ms);
  EXPECT_EQ(levels().size(), 3u);  // at 0, 40 and 80 ms
  app.clear_events();
  AudioState b;
  b.recording_live = true;
  on_audio_samples(b, slot, buf, 1, t0);
  // One nanosecond short of 32 ms sends nothing, while exactly 32 ms does.
  on_audio_samples(b, slot, buf, 1, t0 + std::chrono::nanoseconds(31999999));
  on_audio_samples(b, slot, buf, 1, t0 + 32ms);
  EXPECT_EQ(levels().size(), 2u);
}

TEST_F(MeterTest, ResetsWhileNotLiveAndClampsLoudInput) {
  a.recording_live = true;
  on_audio_samples(a, slot, std::vector<float>(10, 0.9f), 1);
  EXPECT_FLOAT_EQ(levels().back().payload["level"].get<float>(), 1.0f);
  a.recording_live = false;
  app.clear_events();
  on_audio_samples(a, slot, std::vector<float>(10, 0.9f), 1);
  EXPECT_EQ(a.level_peak, 0.0f);
  EXPECT_EQ(a.band_peaks, (std::array<float, 5>{}));
  // The time of the last event is cleared along with the levels, so the throttle has no earlier
  // event to count from when recording goes live again.
  EXPECT_FALSE(a.last_level_emit);
  EXPECT_TRUE(levels().empty());
  EXPECT_EQ(a.preroll.size(), 20u);  // the pre-roll runs regardless
}

TEST_F(MeterTest, NoHandleNoEventButValuesMove) {
  AppHandleSlot empty;
  a.recording_live = true;
  // Without an app handle the meter still updates its smoothed values; just the sending is
  // skipped.
  on_audio_samples(a, empty, std::vector<float>(10, 0.5f), 1);
  EXPECT_GT(a.level_peak, 0.0f);
  EXPECT_TRUE(levels().empty());
}

}  // namespace
}  // namespace talvenor
