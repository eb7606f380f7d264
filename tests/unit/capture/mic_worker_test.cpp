/*
 * Runs the microphone worker on a real thread against a fake audio host and checks which streams
 * it builds, opens, reopens and drops. A test sends a device label through the channel, polls
 * until stream_state->open changes, then reads what the fake host recorded and what reached the
 * shared AudioState. Devices must be in place before the thread starts, and the channel must be
 * closed before the thread is joined. The last test runs the worker on the test's own thread
 * instead.
 */
#include <gtest/gtest.h>

#include <thread>

#include "capture/mic_worker.h"
#include "fakes/fake_app.h"
#include "fakes/fake_audio_input.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioInput;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is process-wide, so a stream error raised by an earlier test would still be set
    // here.
    flags::mic_stream_error.store(false);
    // Requests name a device by its label ("USB Mic"), while the streams are checked by handle
    // ("alsa_input.usb").
    host.set_devices({{"alsa_input.usb", std::string("USB Mic"), {48000, 2, SampleFormat::F32}},
                      {"alsa_input.pci", std::string("Built-in"), {44100, 1, SampleFormat::I16}}});
    host.set_default("alsa_input.pci");
    slot->set(&app);
    worker = std::thread([this] {
      // The product's health check (a minute): a broken stream must wake the worker by itself.
      mic_stream_worker(host, MicTimings{1ms, 1ms}, channel, stream_state, audio, slot);
      worker_done = true;
    });
  }
  void TearDown() override {
    // Closing the channel is what makes the worker return; without it the join would wait forever.
    // The thread uses this fixture's members, so it has to be joined before they are destroyed.
    channel->close();
    worker.join();
    EXPECT_FALSE(stream_state->open.load());
  }
  // Sends a request and gives the worker time to act on it (tests then wait for its effects).
  void request(std::optional<std::string> id) {
    channel->send(std::move(id));
    std::this_thread::sleep_for(30ms);
  }

  FakeAudioInput host;
  testing::FakeApp app;
  std::shared_ptr<MicDeviceChannel> channel = std::make_shared<MicDeviceChannel>();
  std::shared_ptr<MicStreamState> stream_state = std::make_shared<MicStreamState>();
  std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
  std::shared_ptr<AppHandleSlot> slot = std::make_shared<AppHandleSlot>();
  std::thread worker;
  std::atomic<bool> worker_done{false};
};

// The device's own rate is 48000, yet 32000 is asked for first. With frames (0, 0.5) and (0,
// -0.25) the result is 0.5 and -0.25; averaging the channels would have halved both values.
TEST_F(WorkerTest, OpensAt32kAndFeedsConvertedSamples) {
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  auto s = host.live_stream();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device.handle, "alsa_input.usb");
  EXPECT_EQ(s->config.sample_rate, 32000u);
  EXPECT_EQ(s->config.channels, 2);
  EXPECT_TRUE(s->playing);
  {
    // The inner scope gives the mutex back before the same thread takes it again further down.
    std::lock_guard lock(audio->mu);
    EXPECT_EQ(audio->stream_rate, 32000u);
  }
  // Stereo float with a silent left channel: the right channel arrives.
  ASSERT_TRUE(host.push(SampleFormat::F32, std::vector<float>{0.0f, 0.5f, 0.0f, -0.25f}));
  std::lock_guard lock(audio->mu);
  EXPECT_EQ(std::vector<float>(audio->preroll.begin(), audio->preroll.end()), (std::vector<float>{0.5f, -0.25f}));
}

TEST_F(WorkerTest, RefusedRateFallsBackToTheDeviceRate) {
  host.refuse_rate(32000);
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  auto configs = host.build_configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].sample_rate, 32000u);
  EXPECT_EQ(configs[1].sample_rate, 48000u);
  std::lock_guard lock(audio->mu);
  EXPECT_EQ(audio->stream_rate, 48000u);
}

TEST_F(WorkerTest, I16DeviceIsConverted) {
  request("Built-in");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  ASSERT_TRUE(host.push(SampleFormat::I16, std::vector<std::int16_t>{32767, -32768}));
  std::lock_guard lock(audio->mu);
  ASSERT_EQ(audio->preroll.size(), 2u);
  // 32767 maps to exactly 1.0, so the scale is 1/32767 and -32768 lands just below -1.0, at about
  // -1.00003.
  EXPECT_FLOAT_EQ(audio->preroll[0], 1.0f);
  EXPECT_LT(audio->preroll[1], -1.0f);
}

TEST_F(WorkerTest, ThreeFailedOpensThenARetryOfTheSameId) {
  host.fail_builds(6, "device busy");  // both builds of each of three attempts
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return host.builds() == 6; }));
  // Leaves time for a fourth attempt to show up, which the unchanged build count then rules out.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stream_state->open.load());
  EXPECT_EQ(host.builds(), 6);
  // The same id again is tried in full, and now it opens.
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  // The six failures are used up, so the seventh build succeeds at the first rate and no fallback
  // build follows.
  EXPECT_EQ(host.builds(), 7);
}

TEST_F(WorkerTest, UnsupportedFormatFailsEveryAttempt) {
  host.set_devices({{"u8", std::string("Old Mic"), {8000, 1, SampleFormat::U8}}});
  request("Old Mic");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stream_state->open.load());
  EXPECT_EQ(host.builds(), 0);  // refused before reaching the host
  EXPECT_FALSE(host.live_stream());
}

TEST_F(WorkerTest, PlayFailureAndConfigFailure) {
  // Here the stream is built but cannot start. Three starts use up the three attempts, one start
  // per attempt.
  host.fail_play(3, "cannot start");
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return host.plays() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stream_state->open.load());
  EXPECT_FALSE(host.live_stream());  // dropped after each failed start

  host.fail_config("alsa_input.pci", "No such entity");
  request("Built-in");
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(stream_state->open.load());
}

// A label that matched no device is not remembered as the current choice, so sending it again
// after the device appears searches afresh.
TEST_F(WorkerTest, UnknownDeviceThenPluggedIn) {
  request("Headset");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stream_state->open.load());
  host.add_device({"bt", std::string("Headset"), {16000, 1, SampleFormat::F32}});
  request("Headset");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
}

TEST_F(WorkerTest, SameIdIsANoOpAndNoneCloses) {
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  request("USB Mic");
  EXPECT_EQ(host.builds(), 1);
  request(std::nullopt);
  ASSERT_TRUE(eventually([&] { return !stream_state->open.load(); }));
  EXPECT_FALSE(host.live_stream());
  request(std::nullopt);  // nothing open: nothing happens
  EXPECT_EQ(host.builds(), 1);
}

TEST_F(WorkerTest, SwitchingDevicesEmptiesThePreRoll) {
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  ASSERT_TRUE(host.push(SampleFormat::F32, std::vector<float>{0.5f, 0.5f}));
  request("Built-in");
  // Checking open alone would not do: it may still be true from the USB stream, so the handle is
  // compared as well.
  ASSERT_TRUE(eventually([&] {
    auto s = host.live_stream();
    return s && s->device.handle == "alsa_input.pci" && stream_state->open.load();
  }));
  std::lock_guard lock(audio->mu);
  EXPECT_TRUE(audio->preroll.empty());
}

TEST_F(WorkerTest, AStreamThatBrokeIsOpenedAgainOnceTheDeviceIsBack) {
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  // The audio server goes away: the stream breaks and the devices cannot be listed for a while.
  host.set_enumeration_error(true);
  ASSERT_TRUE(host.raise_error("Connection terminated"));
  EXPECT_TRUE(flags::mic_stream_error.load());
  ASSERT_TRUE(eventually([&] { return !stream_state->open.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stream_state->open.load());
  EXPECT_EQ(host.builds(), 1);
  // It is back: the same microphone is opened again, with no request.
  host.set_enumeration_error(false);
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  EXPECT_EQ(host.builds(), 2);
  EXPECT_EQ(host.live_stream()->device.handle, "alsa_input.usb");
  // The same id sent meanwhile does not open it a third time.
  request("USB Mic");
  // The stream reopened by the worker itself counts as the current one, so this request is a no-op
  // just as after a requested open.
  EXPECT_EQ(host.builds(), 2);
}

TEST_F(WorkerTest, AnotherChoiceWhileABrokenStreamWaitsForItsDeviceWins) {
  request("USB Mic");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  // Removing the device first keeps the broken stream waiting, so the new request arrives while a
  // reopen is still pending. When the USB device returns, the pending reopen must be gone, or it
  // would take over from the built-in microphone.
  host.remove_device("alsa_input.usb");
  ASSERT_TRUE(host.raise_error("Entity killed"));
  ASSERT_TRUE(eventually([&] { return !stream_state->open.load(); }));
  request("Built-in");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }));
  host.add_device({"alsa_input.usb", std::string("USB Mic"), {48000, 2, SampleFormat::F32}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host.live_stream()->device.handle, "alsa_input.pci");
}

// The request is queued and the channel closed before the worker starts, so the call must return
// on its own; a worker that missed the close would hang this test.
TEST(WorkerEnd, EndsWhenTheChannelCloses) {
  FakeAudioInput host;
  host.set_devices({{"a", std::string("A"), {}}});
  auto ch = std::make_shared<MicDeviceChannel>();
  auto st = std::make_shared<MicStreamState>();
  ch->send(std::string("A"));
  ch->close();
  mic_stream_worker(host, MicTimings{1ms, 1ms, 1ms}, ch, st, std::make_shared<AudioState>(),
                    std::make_shared<AppHandleSlot>());
  EXPECT_FALSE(st->open.load());
  EXPECT_FALSE(host.live_stream());
}

}  // namespace
}  // namespace talvenor
