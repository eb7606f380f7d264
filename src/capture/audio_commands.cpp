// Commands of the microphone: the selected input device and the device list.
#include <algorithm>
#include <cctype>
#include <span>

#include "capture/audio_devices.h"
#include "commands/dispatcher.h"
#include "lib/runtime.h"

namespace talvenor {
namespace {

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

Reply get_selected_input_device(Invocation& in) {
  std::shared_ptr<MicSelection> sel;
  if (!in.state("selection", sel)) return in.failure();
  std::lock_guard lock(sel->mu);
  return sel->device_id ? Reply::of(*sel->device_id) : Reply::null();
}

Reply set_selected_input_device(Invocation& in) {
  std::optional<std::string> wanted;
  std::shared_ptr<MicSelection> sel;
  std::shared_ptr<MicDeviceSender> sender;
  if (!in.opt_text("deviceId", wanted) || !in.state("selection", sel) || !in.state("device_tx", sender))
    return in.failure();
  std::shared_ptr<MicStreamState> stream;
  if (!in.state("stream", stream)) return in.failure();
  std::optional<std::string> resolved;
  if (wanted && !blank(*wanted)) {
    auto r = resolve_input_device_checked(wanted);
    if (!r) return Reply::failure(r.error());  // the choice stays as it was
    resolved = std::move(r.value());
  }
  std::lock_guard lock(sel->mu);
  // The same choice again is sent on when no stream is open: the worker forgot a stream that broke (the audio
  // server restarted), and choosing the microphone again is how the user gets it back.
  if (sel->device_id == resolved && (!resolved || stream->open.load()))
    return resolved ? Reply::of(*resolved) : Reply::null();
  sel->device_id = resolved;
  if (!sender->send(resolved)) return Reply::failure("sending on a disconnected channel");
  return resolved ? Reply::of(*resolved) : Reply::null();
}

Reply list_input_devices(Invocation& in) {
  Responder respond = in.take_responder();
  try {
    spawn_blocking([respond] {
      nlohmann::json list = nlohmann::json::array();
      try {
        auto devices = enumerate_input_devices_checked();
        if (!devices) {
          if (respond) respond(Reply::failure(devices.error()));
          return;
        }
        list = devices.value();
      } catch (...) {
        list = nlohmann::json::array();
      }
      if (respond) respond(Reply::of(std::move(list)));
    });
  } catch (...) {
    if (respond) respond(Reply::of(nlohmann::json::array()));
  }
  return Reply::deferred();
}

const CommandEntry kAudioCommands[] = {
    {"get_selected_input_device", CommandKind::Sync, get_selected_input_device},
    {"set_selected_input_device", CommandKind::Sync, set_selected_input_device},
    {"list_input_devices", CommandKind::Async, list_input_devices},
};

}  // namespace

std::span<const CommandEntry> audio_commands() { return kAudioCommands; }

}  // namespace talvenor
