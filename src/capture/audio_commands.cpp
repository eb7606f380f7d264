// Commands of the microphone and the recording: the selected input device, the device list and tap-or-hold.
#include <algorithm>
#include <cctype>
#include <span>

#include "capture/audio_devices.h"
#include "capture/capture_state.h"
#include "commands/dispatcher.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "settings/app_state.h"
#include "settings/sign_in.h"
#include "settings/voice_settings.h"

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

// The choices of the microphone in the order they were made; a choice that a later one overtook while the
// audio server was being asked is not applied. Guarded by the selection's lock.
std::uint64_t g_choices_made = 0;
std::uint64_t g_choice_applied = 0;

Reply set_selected_input_device(Invocation& in) {
  std::optional<std::string> wanted;
  std::shared_ptr<MicSelection> sel;
  std::shared_ptr<MicDeviceSender> sender;
  if (!in.opt_text("deviceId", wanted) || !in.state("selection", sel) || !in.state("device_tx", sender))
    return in.failure();
  std::shared_ptr<MicStreamState> stream;
  if (!in.state("stream", stream)) return in.failure();
  std::uint64_t choice;
  {
    std::lock_guard lock(sel->mu);
    choice = ++g_choices_made;
  }
  // Asking the audio server may take seconds (a server that is restarting): never on the main loop.
  Responder respond = in.take_responder();
  auto apply = [wanted, sel, sender, stream, choice, respond] {
    std::optional<std::string> resolved;
    if (wanted && !blank(*wanted)) {
      auto r = resolve_input_device_checked(wanted);
      if (!r) {
        if (respond) respond(Reply::failure(r.error()));  // the choice stays as it was
        return;
      }
      resolved = std::move(r.value());
    }
    Reply reply = Reply::null();
    {
      std::lock_guard lock(sel->mu);
      if (choice < g_choice_applied) {
        // A later choice is already in place: it stands, and this one answers with it.
        reply = sel->device_id ? Reply::of(*sel->device_id) : Reply::null();
      } else {
        g_choice_applied = choice;
        // The same choice again is sent on when no stream is open: the worker forgot a stream that broke, and
        // choosing the microphone again is how the user gets it back.
        const bool same = sel->device_id == resolved && (!resolved || stream->open.load());
        if (!same) {
          sel->device_id = resolved;
          if (!sender->send(resolved)) reply = Reply::failure("sending on a disconnected channel");
        }
        if (reply.kind != Reply::Kind::Failure) reply = resolved ? Reply::of(*resolved) : Reply::null();
      }
    }
    if (respond) respond(std::move(reply));
  };
  try {
    spawn_blocking(apply);
  } catch (...) {
    apply();
  }
  return Reply::deferred();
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

Result<bool> set_hold_to_record(AppHandle& app, bool enabled, const std::string& owner_id,
                                std::uint64_t settings_revision) {
  if (!app.window("main")) return fail("Main window unavailable");
  if (!app.state<AppState>()) return fail("Account unavailable");
  std::string active = current_active_user_id(app);
  if (active.empty() || active != owner_id) return fail("Account changed; retry in the current account");
  auto& guard = settings_guard();
  std::lock_guard lock(guard.mu);
  if (settings_revision <= guard.last_settings_revision) return fail("Recording settings changed; please retry");
  guard.last_settings_revision = settings_revision;
  auto audio = app.state<AudioState>();
  if (!audio) return fail("Recording state unavailable");
  {
    std::lock_guard audio_lock(audio->mu);
    audio->push_to_talk = !enabled;
    audio->release_seen = false;
  }
  store_hold_to_record(app, enabled);
  hold_to_record_explicit.store(true);
  log_out(std::string("[settings] Hold to Record = ") + (enabled ? "true (tap-to-toggle)" : "false (hold-to-record)"));
  return hold_to_record_flag.load();
}

Reply cmd_set_hold_to_record(Invocation& in) {
  bool enabled = false;
  std::string owner;
  std::uint64_t revision = 0;
  if (!in.boolean("enabled", enabled) || !in.text("ownerId", owner) || !in.u64("settingsRevision", revision))
    return in.failure();
  return Reply::from(set_hold_to_record(in.app(), enabled, owner, revision));
}

const CommandEntry kAudioCommands[] = {
    {"get_selected_input_device", CommandKind::Sync, get_selected_input_device},
    {"set_selected_input_device", CommandKind::Async, set_selected_input_device},
    {"list_input_devices", CommandKind::Async, list_input_devices},
    {"set_hold_to_record", CommandKind::Sync, cmd_set_hold_to_record},
};

}  // namespace

std::span<const CommandEntry> audio_commands() { return kAudioCommands; }

}  // namespace talvenor
