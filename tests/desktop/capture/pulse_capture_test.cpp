// The microphone against the private desktop's PulseAudio: the pipe source "testmic"
// (Test_Microphone, the default), fed with espeak-ng speech; extra microphones plugged and unplugged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <future>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/prerequisite.h"
#include "capture/audio_devices.h"
#include "capture/mic_worker.h"
#include "fakes/fake_app.h"
#include "platform/linux/pulse_audio_input.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

int shell(const std::string& script) {
  std::string cmd = "bash -c 'source \"" TALVENOR_SOURCE_DIR "/tools/test-desktop.sh\" && " + script + "'";
  return std::system(cmd.c_str());
}

// Speech as 48 kHz mono s16le, as the test microphone takes it.
std::vector<std::int16_t> speech(const std::string& text) {
  fs::path dir = env("TEST_DESKTOP_DIR");
  fs::path wav = dir / "mic-test.wav", raw = dir / "mic-test.raw";
  std::string cmd = "espeak-ng -w '" + wav.string() + "' -- '" + text + "' && sox -D '" + wav.string() +
                    "' -t raw -r 48000 -e signed-integer -b 16 -c 1 -L '" + raw.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Drops audio left in the FIFO by an earlier run.
void flush_fifo(const char* fifo) {
  int fd = ::open(fifo, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return;
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

bool write_fifo(const char* fifo, const std::vector<std::int16_t>& s) {
  int fd = ::open(fifo, O_WRONLY);
  if (fd < 0) return false;
  const char* p = reinterpret_cast<const char*>(s.data());
  std::size_t left = s.size() * 2;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);
  return left == 0;
}

double rms_i16(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (auto x : s) sum += (x / 32767.0) * (x / 32767.0);
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}
double rms_f(const std::vector<float>& s) {
  double sum = 0;
  for (auto x : s) sum += double(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

class PulseMicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env("PULSE_SERVER") || !env("TEST_DESKTOP_MIC_FIFO")) SKIP_WITHOUT_PREREQUISITE("needs the private test desktop");
    host = make_pulse_audio_input();
    set_audio_input_host(host);
    slot->set(&app);
    flags::mic_stream_error.store(false);
  }
  void TearDown() override {
    if (worker.joinable()) {
      channel->close();
      worker.join();
    }
    set_audio_input_host(nullptr);
  }
  void start_worker() {
    worker = std::thread([this] { mic_stream_worker(*host, MicTimings{}, channel, stream_state, audio, slot); });
  }
  std::vector<json> events(const char* name) {
    std::vector<json> out;
    for (auto& e : app.events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<AudioInputHost> host;
  testing::FakeApp app;
  std::shared_ptr<MicDeviceChannel> channel = std::make_shared<MicDeviceChannel>();
  std::shared_ptr<MicStreamState> stream_state = std::make_shared<MicStreamState>();
  std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
  std::shared_ptr<AppHandleSlot> slot = std::make_shared<AppHandleSlot>();
  std::thread worker;
};

TEST_F(PulseMicTest, ListsMicrophonesButNoMonitors) {
  auto list = enumerate_input_devices();
  std::vector<std::string> names;
  for (auto& d : list) {
    EXPECT_EQ(d.id, d.name);
    names.push_back(d.id);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "Test_Microphone"), names.end());
  for (auto& n : names) EXPECT_EQ(n.find("Monitor"), std::string::npos) << n;
  EXPECT_EQ(resolve_input_device(std::nullopt), std::string("Test_Microphone"));
  EXPECT_EQ(resolve_input_device(std::string("no such mic")), std::string("Test_Microphone"));
  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->handle, "testmic");
  auto cfg = host->default_input_config(*def);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->sample_rate, 48000u);
  EXPECT_EQ(cfg->channels, 1);
}

TEST_F(PulseMicTest, RecordsFedSpeechAt32k) {
  const char* fifo = env("TEST_DESKTOP_MIC_FIFO");
  flush_fifo(fifo);
  auto fed = speech("Start dictation. The quick brown fox jumps over the lazy dog.");
  ASSERT_GT(fed.size(), 48000u);
  start_worker();
  channel->send(std::string("Test_Microphone"));
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }, 5s));
  {
    std::lock_guard lock(audio->mu);
    EXPECT_EQ(audio->stream_rate, 32000u);
    audio->utterance_active = true;
    audio->recording_live = true;
  }
  std::thread feeder([&] { EXPECT_TRUE(write_fifo(fifo, fed)); });
  feeder.join();
  const std::size_t expected = fed.size() * 2 / 3;  // 48 kHz in, 32 kHz out
  // Everything written arrives (the pipe source delivers as fast as it is written).
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(audio->mu);
        return audio->samples.size() + 3200 >= expected;
      },
      10s));
  std::this_thread::sleep_for(300ms);
  std::vector<float> got;
  {
    std::lock_guard lock(audio->mu);
    audio->utterance_active = false;
    audio->recording_live = false;
    got = audio->samples;
  }
  double seconds_in = fed.size() / 48000.0, seconds_out = got.size() / 32000.0;
  std::printf("fed %.3f s (RMS %.4f), captured %.3f s (RMS %.4f)\n", seconds_in, rms_i16(fed), seconds_out,
              rms_f(got));
  EXPECT_NEAR(seconds_out, seconds_in, 0.1) << got.size() << " of " << expected;
  EXPECT_NEAR(rms_f(got), rms_i16(fed), 0.05 * rms_i16(fed));
  auto levels = events("mic-level");
  ASSERT_FALSE(levels.empty());
  float top = 0;
  for (auto& l : levels) top = std::max(top, l["level"].get<float>());
  EXPECT_GT(top, 0.3f);  // the meter rises with speech
}

TEST_F(PulseMicTest, UnplugFailsTheStreamAndTheWatcherMovesTheSelection) {
  shell("test_desktop_mic_unplug usbmic >/dev/null 2>&1 || true");  // left over by an aborted run
  ASSERT_EQ(shell("test_desktop_mic_plug usbmic \"USB Headset\" >/dev/null"), 0);
  auto selection = std::make_shared<MicSelection>();
  DeviceWatcher watcher(app, host, selection, MicDeviceSender{channel});
  watcher.remember_current();
  start_worker();
  {
    std::lock_guard lock(selection->mu);
    selection->device_id = "USB Headset";
  }
  channel->send(std::string("USB Headset"));
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }, 5s));

  ASSERT_EQ(shell("test_desktop_mic_unplug usbmic >/dev/null"), 0);
  // The stream ends with an error and the worker lets it go.
  EXPECT_TRUE(eventually([] { return flags::mic_stream_error.load(); }, 3s));
  EXPECT_TRUE(eventually([&] { return !stream_state->open.load(); }, 3s));
  // The watcher notices within a poll and moves to the default microphone.
  EXPECT_TRUE(watcher.poll());
  {
    std::lock_guard lock(selection->mu);
    EXPECT_EQ(selection->device_id, std::string("Test_Microphone"));
  }
  auto changed = events("audio-devices-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["selectedId"], "Test_Microphone");
  for (auto& d : changed[0]["devices"]) EXPECT_NE(d["id"], "USB Headset");
  ASSERT_TRUE(eventually([&] { return stream_state->open.load(); }, 5s));

  // Plugged in again: listed, selection unchanged; choosing it reopens it.
  ASSERT_EQ(shell("test_desktop_mic_plug usbmic \"USB Headset\" >/dev/null"), 0);
  EXPECT_TRUE(watcher.poll());
  EXPECT_EQ(events("audio-devices-changed").back()["selectedId"], "Test_Microphone");
  channel->send(std::string("USB Headset"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(eventually([&] { return stream_state->open.load(); }, 5s));
  ASSERT_EQ(shell("test_desktop_mic_unplug usbmic >/dev/null"), 0);
}

// The running watcher hears from the server itself (its poll is an hour here) of a microphone plugged in and
// unplugged, and of the server being killed and started again, after which it hears of changes again.
TEST_F(PulseMicTest, RunningWatcherHearsOfChangesAndOfAServerRestart) {
  shell("test_desktop_mic_unplug usbmic >/dev/null 2>&1 || true");  // left over by an aborted run
  shell("test_desktop_mic_unplug usbmic2 >/dev/null 2>&1 || true");
  auto selection = std::make_shared<MicSelection>();
  DeviceWatcher watcher(app, host, selection, MicDeviceSender{channel});
  std::thread thread([&] { watcher.run({.poll = std::chrono::hours(1)}); });
  struct Stop {
    DeviceWatcher& w;
    std::thread& t;
    ~Stop() {
      w.stop();
      t.join();
    }
  } stop{watcher, thread};
  auto last_listed = [&](const std::string& name) {
    auto changed = events("audio-devices-changed");
    if (changed.empty()) return false;
    for (auto& d : changed.back()["devices"])
      if (d["id"] == name) return true;
    return false;
  };
  // Connected: one look at the start, then none while nothing changes.
  ASSERT_TRUE(eventually([&] { return watcher.looks() >= 1; }, 10s));
  std::this_thread::sleep_for(1500ms);
  const int idle_looks = watcher.looks();
  EXPECT_LE(idle_looks, 2);
  EXPECT_TRUE(events("audio-devices-changed").empty());

  ASSERT_EQ(shell("test_desktop_mic_plug usbmic \"USB Headset\" >/dev/null"), 0);
  EXPECT_TRUE(eventually([&] { return last_listed("USB Headset") && last_listed("Test_Microphone"); }, 10s));
  ASSERT_EQ(shell("test_desktop_mic_unplug usbmic >/dev/null"), 0);
  EXPECT_TRUE(eventually([&] { return events("audio-devices-changed").size() == 2 && !last_listed("USB Headset"); }, 10s));

  // Killed: the server cannot be asked while it is away, which is no news for the user: no event, the list
  // and the selection stay as they were. Away for a while, then started again: the watcher connects again
  // by itself.
  auto selected = [&] {
    std::lock_guard lock(selection->mu);
    return selection->device_id;
  };
  {
    std::lock_guard lock(selection->mu);
    selection->device_id = "Test_Microphone";
  }
  const std::size_t events_before = events("audio-devices-changed").size();
  const int looks_before = watcher.looks();
  std::ifstream pid_file(std::string(env("TEST_DESKTOP_DIR")) + "/pulseaudio.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid) << "the desktop's PulseAudio pid";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  struct Restart {
    bool done = false;
    ~Restart() {
      if (!done) shell("test_desktop_pulse_restart >/dev/null");
    }
  } restart;
  EXPECT_TRUE(eventually([&] { return watcher.looks() > looks_before; }, 10s)) << "the watcher heard of the loss";
  const int looks_when_gone = watcher.looks();
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(watcher.looks(), looks_when_gone + 1) << "looks while the server is away";
  EXPECT_EQ(events("audio-devices-changed").size(), events_before);
  EXPECT_EQ(selected(), std::string("Test_Microphone"));
  restart.done = true;
  ASSERT_EQ(shell("test_desktop_pulse_restart >/dev/null"), 0);
  EXPECT_TRUE(eventually([&] { return watcher.looks() > looks_when_gone; }, 15s)) << "the watcher heard of its return";
  EXPECT_EQ(events("audio-devices-changed").size(), events_before);  // the same microphones as before
  EXPECT_EQ(selected(), std::string("Test_Microphone"));
  ASSERT_EQ(shell("test_desktop_mic_plug usbmic2 \"Second Headset\" >/dev/null"), 0);
  EXPECT_TRUE(eventually([&] { return last_listed("Second Headset"); }, 10s)) << "no report after the restart";
  EXPECT_LT(watcher.looks(), 30);  // a look per report, not a poll
  shell("test_desktop_mic_unplug usbmic2 >/dev/null 2>&1 || true");
}

TEST_F(PulseMicTest, UnknownDeviceIsNotOpened) {
  start_worker();
  channel->send(std::string("Nobody's Microphone"));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(stream_state->open.load());
}

// A server that stops answering (stopped here with SIGSTOP) must not hold its callers: every query gives up
// after its time with an error, on a connection that was already open and on a new one.
TEST_F(PulseMicTest, AServerThatDoesNotAnswerIsAnErrorInBoundedTime) {
  std::ifstream pid_file(std::string(env("TEST_DESKTOP_DIR")) + "/pulseaudio.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid) << "the desktop's PulseAudio pid";
  auto quick = make_pulse_audio_input(PulseTimings{.reply = 500ms});
  ASSERT_TRUE(quick->input_devices()) << "the server answers before it is stopped";
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  for (const char* what : {"open connection", "new connection"}) {
    auto host = std::string(what) == "open connection" ? quick : make_pulse_audio_input(PulseTimings{.reply = 500ms});
    auto done = std::async(std::launch::async, [host] { return host->input_devices(); });
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << what << ": the query still waits";
    auto r = done.get();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), kAudioServerNoAnswer) << what;
  }
  ::kill(pid, SIGCONT);
  // Once the server answers again, so do the queries.
  bool back = false;
  for (int i = 0; i < 20 && !back; ++i) {
    back = static_cast<bool>(quick->input_devices());
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace talvenor
