/*
 * Microphone listing, choice and hot-plugging are driven here against a fake audio host. The first
 * tests call the listing and resolving functions directly, the watcher tests call poll by hand or
 * run the watcher on a thread, and the command tests go through the dispatcher. A choice ends up
 * in two places that the tests compare: the shared selection, guarded by its mutex, and a channel
 * of requests to the microphone worker. The watcher also reports list changes as app events.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "capture/audio_devices.h"
#include "commands/dispatcher.h"
#include "core/setup_steps.h"
#include "fakes/fake_app.h"
#include "fakes/fake_audio_input.h"
#include "app/run.h"
#include "lib/runtime.h"

namespace talvenor {
namespace {

using testing::FakeAudioInput;
using json = nlohmann::json;

// The order matters: USB Mic comes first and so is the fallback when no default can be used, while
// the tests make Built-in the default, so the two outcomes can be told apart.
std::vector<FakeAudioInput::Device> two_mics() {
  return {{"usb", std::string("USB Mic"), {}}, {"pci", std::string("Built-in"), {}}};
}

TEST(InputDevices, NamesAreIdsAndUnreadableNamesAreLeftOut) {
  FakeAudioInput host;
  // Of these three only the one without a name is dropped. The two that share a name both stay,
  // which gives the size of 2.
  host.set_devices({{"usb", std::string("USB Mic"), {}}, {"x", std::nullopt, {}}, {"dup", std::string("USB Mic"), {}}});
  auto list = enumerate_input_devices(host);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (AudioDevice{"USB Mic", "USB Mic"}));
  EXPECT_EQ(json(list[0]).dump(), R"({"id":"USB Mic","name":"USB Mic"})");
  // This function answers a failed listing with an empty list, the same as for no devices at all.
  host.set_enumeration_error(true);
  EXPECT_TRUE(enumerate_input_devices(host).empty());
}

// A wanted name must match exactly, including case. Otherwise the default device is taken, then
// the first device with a readable name, and with no devices at all the result is none, even for a
// wanted name.
TEST(InputDevices, ResolutionOrder) {
  FakeAudioInput host;
  host.set_devices(two_mics());
  host.set_default("pci");
  struct Case {
    std::optional<std::string> wanted;
    std::optional<std::string> got;
  } cases[] = {{std::string("USB Mic"), std::string("USB Mic")},
               {std::string("usb mic"), std::string("Built-in")},
               {std::nullopt, std::string("Built-in")}};
  for (const auto& c : cases) EXPECT_EQ(resolve_input_device(host, c.wanted), c.got);
  host.set_default(std::nullopt);
  EXPECT_EQ(resolve_input_device(host, std::nullopt), std::string("USB Mic"));
  host.set_default("pci");
  host.set_devices({{"usb", std::string("USB Mic"), {}}, {"pci", std::nullopt, {}}});
  EXPECT_EQ(resolve_input_device(host, std::nullopt), std::string("USB Mic"));  // default has no name
  host.set_devices({});
  EXPECT_EQ(resolve_input_device(host, std::string("USB Mic")), std::nullopt);
}

// No thread runs in these tests: each one sets a baseline with remember_current, alters the fake
// host and calls poll itself, so the result of a single look can be checked.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { host->set_devices(two_mics()); host->set_default("pci"); }
  void select(std::optional<std::string> id) {
    std::lock_guard lock(selection->mu);
    selection->device_id = std::move(id);
  }
  std::optional<std::string> selected() {
    std::lock_guard lock(selection->mu);
    return selection->device_id;
  }
  // Draining the channel empties it, so a second call shows only what was sent since the first. A
  // request is itself optional: a received nullopt is a real request for no device, while an empty
  // channel ends the loop.
  std::vector<MicDeviceRequest> sent() {
    std::vector<MicDeviceRequest> out;
    while (auto r = channel->recv_for(std::chrono::milliseconds(0))) out.push_back(*r);
    return out;
  }
  // Unlike sent, this does not consume anything: the events pile up over the whole test, so counts
  // are totals.
  std::vector<json> changes() {
    std::vector<json> out;
    for (auto& e : app.events())
      if (e.name == "audio-devices-changed") out.push_back(e.payload);
    return out;
  }
  testing::FakeApp app;
  std::shared_ptr<FakeAudioInput> host = std::make_shared<FakeAudioInput>();
  std::shared_ptr<MicSelection> selection = std::make_shared<MicSelection>();
  std::shared_ptr<MicDeviceChannel> channel = std::make_shared<MicDeviceChannel>();
  // Declared last because members are initialised in order and the watcher is built from the four
  // above it.
  DeviceWatcher watcher{app, host, selection, MicDeviceSender{channel}};
};

TEST_F(WatcherTest, NoEventAtStartOrWithoutChange) {
  watcher.remember_current();
  EXPECT_FALSE(watcher.poll());
  EXPECT_TRUE(changes().empty());
}

TEST_F(WatcherTest, SelectedDeviceUnpluggedMovesToTheDefault) {
  select("USB Mic");
  watcher.remember_current();
  // The default, Built-in, is still present, so the selection has somewhere to go.
  host->remove_device("usb");
  EXPECT_TRUE(watcher.poll());
  EXPECT_EQ(selected(), std::string("Built-in"));
  EXPECT_EQ(sent(), (std::vector<MicDeviceRequest>{std::string("Built-in")}));
  auto ev = changes();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(), R"({"devices":[{"id":"Built-in","name":"Built-in"}],"selectedId":"Built-in"})");
}

TEST_F(WatcherTest, LastDeviceUnpluggedEmptiesTheSelection) {
  select("USB Mic");
  watcher.remember_current();
  host->set_devices({});
  EXPECT_TRUE(watcher.poll());
  EXPECT_EQ(selected(), std::nullopt);
  // One request holding no device, which is not the same as no request: the worker has to be told
  // that its device is gone.
  EXPECT_EQ(sent(), (std::vector<MicDeviceRequest>{std::nullopt}));
  EXPECT_EQ(changes().at(0).dump(), R"({"devices":[],"selectedId":null})");
}

// A default device is available after the plug-in, yet the watcher does not choose it: having no
// selection counts as a choice to be kept.
TEST_F(WatcherTest, PlugInWhileNoneSelectedKeepsNone) {
  host->set_devices({});
  watcher.remember_current();
  host->set_devices(two_mics());
  EXPECT_TRUE(watcher.poll());
  EXPECT_EQ(selected(), std::nullopt);
  EXPECT_TRUE(sent().empty());
  auto ev = changes();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["devices"].size(), 2u);
  EXPECT_TRUE(ev[0]["selectedId"].is_null());
}

TEST_F(WatcherTest, AnAudioServerThatCannotBeAskedLosesNeitherTheDevicesNorTheChoice) {
  select("USB Mic");
  watcher.remember_current();
  // The server is restarting: the looks fail, and nothing changes.
  host->set_enumeration_error(true);
  EXPECT_FALSE(watcher.poll());
  EXPECT_FALSE(watcher.poll());
  EXPECT_EQ(selected(), std::string("USB Mic"));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(changes().empty());
  // It is back with the same devices: still nothing to tell (the worker opens the microphone again itself).
  host->set_enumeration_error(false);
  // This also proves that the failed looks left the baseline alone. Had they stored an empty list,
  // the returning devices would count as a change here.
  EXPECT_FALSE(watcher.poll());
  EXPECT_EQ(selected(), std::string("USB Mic"));
  EXPECT_TRUE(changes().empty());
}

TEST_F(WatcherTest, SecondDeviceWhileOneSelectedSendsNothing) {
  host->set_devices({{"pci", std::string("Built-in"), {}}});
  select("Built-in");
  watcher.remember_current();
  host->set_devices(two_mics());
  EXPECT_TRUE(watcher.poll());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(changes().at(0)["selectedId"], "Built-in");
  // A change of order alone counts as a change.
  host->set_devices({two_mics()[1], two_mics()[0]});
  EXPECT_TRUE(watcher.poll());
  // A total: one event for the added device and one for the swapped order.
  EXPECT_EQ(changes().size(), 2u);
}

class AudioCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_managed_states(app.registry, shared, "inst-1");
    host->set_devices(two_mics());
    host->set_default("pci");
    set_audio_input_host(host);
  }
  void TearDown() override {
    // Commands do their listing on the runtime's threads, so the runtime is shut down before the
    // host is uninstalled and the fixture's members are destroyed.
    shutdown_runtime();
    set_audio_input_host(nullptr);
  }
  // Dispatches a command as the main window would and waits for its reply, which may come from
  // another thread. EXPECT does not stop the function, so after the five seconds a failure is
  // recorded and get still waits.
  Reply call(std::string name, json args = json::object()) {
    std::promise<Reply> p;
    auto f = p.get_future();
    // A promise accepts one value and throws on a second. The flag lets only the first reply
    // through, and being shared it is still there for a repeat that arrives after this call has
    // returned and the promise is gone.
    auto done = std::make_shared<std::once_flag>();
    CommandCall c{std::move(name), std::move(args), false, &app, "main",
                  [&p, done](Reply r) { std::call_once(*done, [&] { p.set_value(std::move(r)); }); }};
    EXPECT_TRUE(dispatch_ipc_command(c));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return f.get();
  }
  std::vector<MicDeviceRequest> sent() {
    std::vector<MicDeviceRequest> out;
    while (auto r = shared.mic_channel->recv_for(std::chrono::milliseconds(0))) out.push_back(*r);
    return out;
  }
  testing::FakeApp app;
  SharedStates shared;
  std::shared_ptr<FakeAudioInput> host = std::make_shared<FakeAudioInput>();
};

TEST_F(AudioCommandTest, SetAndGetTheSelectedDevice) {
  EXPECT_TRUE(call("get_selected_input_device").value.is_null());
  Reply r = call("set_selected_input_device", {{"deviceId", "USB Mic"}});
  EXPECT_EQ(r.value, "USB Mic");
  EXPECT_EQ(call("get_selected_input_device").value, "USB Mic");
  EXPECT_EQ(sent(), (std::vector<MicDeviceRequest>{std::string("USB Mic")}));
  // The same again while its stream is open: nothing sent.
  shared.mic_stream->open.store(true);
  EXPECT_EQ(call("set_selected_input_device", {{"deviceId", "USB Mic"}}).value, "USB Mic");
  EXPECT_TRUE(sent().empty());
  // The same again with no stream open (it broke, say the audio server restarted): sent again, so that the
  // microphone worker opens it afresh.
  shared.mic_stream->open.store(false);
  EXPECT_EQ(call("set_selected_input_device", {{"deviceId", "USB Mic"}}).value, "USB Mic");
  // The earlier call to sent emptied the channel, so this single request comes from the call just
  // above.
  EXPECT_EQ(sent(), (std::vector<MicDeviceRequest>{std::string("USB Mic")}));
  // An unknown id selects the default device and answers its id.
  EXPECT_EQ(call("set_selected_input_device", {{"deviceId", "Gone"}}).value, "Built-in");
  // White space only and null select none, which closes the stream.
  EXPECT_TRUE(call("set_selected_input_device", {{"deviceId", "  "}}).value.is_null());
  // Two requests since the last drain: the unknown id resolved to Built-in, then white space asked
  // for none.
  EXPECT_EQ(sent(), (std::vector<MicDeviceRequest>{std::string("Built-in"), std::nullopt}));
  EXPECT_TRUE(call("set_selected_input_device", {{"deviceId", nullptr}}).value.is_null());
  // None was already selected, so choosing it again sends nothing.
  EXPECT_TRUE(sent().empty());
}

// With the worker's channel closed the command reports the send error instead of answering with
// the device. An id that is neither a string nor null is a failure too.
TEST_F(AudioCommandTest, DisconnectedChannelAndBadArgument) {
  shared.mic_channel->close();
  Reply r = call("set_selected_input_device", {{"deviceId", "USB Mic"}});
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_EQ(r.error, "sending on a disconnected channel");
  r = call("set_selected_input_device", {{"deviceId", 5}});
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
}

TEST_F(AudioCommandTest, AChoiceWaitsForTheAudioServerOffTheMainLoopAndTheLastChoiceStands) {
  // The audio server is slow to answer: the dispatch (on the main loop) returns at once, unanswered.
  host->hold_listing(true);
  std::vector<std::future<Reply>> replies;
  auto dispatch = [&](const char* id) {
    // The promise is shared with the callback because the reply arrives after this lambda has
    // returned.
    auto p = std::make_shared<std::promise<Reply>>();
    replies.push_back(p->get_future());
    CommandCall c{"set_selected_input_device", {{"deviceId", id}}, false, &app, "main",
                  [p](Reply r) { p->set_value(std::move(r)); }};
    // Run on a thread of its own, so that a dispatch that blocks shows up as a time-out here
    // rather than hanging the test at this line.
    auto returned = std::async(std::launch::async, [c]() mutable { return dispatch_ipc_command(c); });
    const bool quick = returned.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(quick) << "the command waited for the audio server on the dispatching thread";
    // The future is handed out, not dropped: the destructor of a future from std::async waits for
    // its call, which would block here while the listing is still held.
    return returned;
  };
  auto first = dispatch("USB Mic");
  auto second = dispatch("Built-in");
  // Still unanswered while the listing is held, which shows that the reply depends on the audio
  // server although the dispatch does not.
  EXPECT_EQ(replies[0].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  host->hold_listing(false);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // Whichever of the two the blocking pool finishes first, the later choice is the one that stands.
  const json first_reply = replies[0].get().value;
  EXPECT_TRUE(first_reply == "USB Mic" || first_reply == "Built-in") << first_reply;
  EXPECT_EQ(replies[1].get().value, "Built-in");
  EXPECT_EQ(call("get_selected_input_device").value, "Built-in");
  // Only the last request is checked, since how many were sent depends on which choice finished
  // first.
  EXPECT_EQ(sent().back(), std::optional<std::string>("Built-in"));
}

TEST_F(AudioCommandTest, ListInputDevices) {
  EXPECT_EQ(call("list_input_devices").value.dump(),
            R"([{"id":"USB Mic","name":"USB Mic"},{"id":"Built-in","name":"Built-in"}])");
  // An audio server that cannot be asked (or does not answer in time) is an error the page can show, and a
  // choice made meanwhile leaves the selection as it was.
  host->set_enumeration_error(true);
  Reply r = call("list_input_devices");
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_TRUE(r.error.starts_with("Couldn't list the microphones")) << r.error;
  r = call("set_selected_input_device", {{"deviceId", "USB Mic"}});
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_TRUE(call("get_selected_input_device").value.is_null());
  EXPECT_TRUE(sent().empty());
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and f runs at least once even with a limit of zero.
  return f();
}

// The running watcher looks only when the host reports a change, and polls a host that cannot report.
TEST(DeviceWatcherRun, LooksOnTheHostsReportsOrPollsWithout) {
  using namespace std::chrono_literals;
  // Both modes expect the same single event for the unplugged device; they differ in what causes a
  // look, and so in whether the number of looks can be known exactly.
  for (bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reported" : "polled");
    testing::FakeApp app;
    auto host = std::make_shared<FakeAudioInput>();
    host->set_devices(two_mics());
    host->set_default("pci");
    host->reports_changes(reports);
    auto selection = std::make_shared<MicSelection>();
    auto channel = std::make_shared<MicDeviceChannel>();
    DeviceWatcher watcher{app, host, selection, MicDeviceSender{channel}};
    auto changes = [&] {
      int n = 0;
      for (auto& e : app.events()) n += e.name == "audio-devices-changed";
      return n;
    };
    // With reports on, the poll interval is an hour, so a look during the test can only come from
    // a report. Without them, 20 ms makes polling quick enough to observe.
    std::thread thread([&] { watcher.run({.poll = reports ? std::chrono::milliseconds(1h) : 20ms, .settle = 10ms}); });
    if (reports) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(watcher.looks(), 0);  // nothing reported, nothing looked at
      host->set_default("usb");       // reported; the list is the same
      ASSERT_TRUE(eventually([&] { return watcher.looks() == 1; }));
    } else {
      // Two looks, so that at least one follows another with nothing changed in between; neither
      // may send an event.
      ASSERT_TRUE(eventually([&] { return watcher.looks() >= 2; }));
    }
    EXPECT_EQ(changes(), 0);
    host->remove_device("usb");
    EXPECT_TRUE(eventually([&] { return changes() == 1; }));
    if (reports) {
      // One look for the new default and one for the removal. The polled mode has no fixed count
      // to check.
      EXPECT_EQ(watcher.looks(), 2);
    }
    // The watcher is stopped before the join because run goes on until told to, and the thread
    // refers to locals of this loop pass.
    watcher.stop();
    thread.join();
  }
}

TEST(MicrophoneSetupSteps, ResolveThroughTheHostAndStartTheWatcher) {
  auto host = std::make_shared<FakeAudioInput>();
  host->set_devices(two_mics());
  host->set_default("pci");
  set_audio_input_host(host);
  SetupSteps steps;
  install_microphone_setup_steps(steps);
  ASSERT_TRUE(steps.resolve_input_device);
  // A present device is kept although it is not the default; with none wanted, the next line gets
  // the default.
  EXPECT_EQ(steps.resolve_input_device(std::string("USB Mic")), std::string("USB Mic"));
  EXPECT_EQ(steps.resolve_input_device(std::nullopt), std::string("Built-in"));
  static testing::FakeApp app;  // the watcher thread outlives the test
  ASSERT_TRUE(steps.spawn_device_watcher);
  EXPECT_TRUE(steps.spawn_device_watcher(app, std::make_shared<MicSelection>(), std::make_shared<MicDeviceChannel>()));
  set_audio_input_host(nullptr);
}

}  // namespace
}  // namespace talvenor
