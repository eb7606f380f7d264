// Commands whose bodies belong to the command surface and the application core.
#include <cstdio>
#include <span>

#include "capture/voice_activity.h"
#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/core_state.h"
#include "lib/log.h"

namespace talvenor {
namespace {

// Both the argument and the settings object are fetched before the store, so a call that lacks
// either leaves the setting as it was.
Reply set_minimize_to_tray(Invocation& in) {
  bool enabled = false;
  std::shared_ptr<TraySettings> tray;
  if (!in.boolean("enabled", enabled) || !in.state("state", tray)) return in.failure();
  tray->minimize_to_tray.store(enabled);
  return Reply::null();
}

// Packs the three choices into one mask: dictation is bit 0, assistant bit 1, repaste bit 2.
// Dictation and repaste without assistant give 1 + 4 = 5. The mask is stored whole, so each
// successful call replaces the earlier one.
Reply init_tutorial_hotkey_slots(Invocation& in) {
  bool d = false, a = false, r = false;
  if (!in.boolean("dictation", d) || !in.boolean("assistant", a) || !in.boolean("repaste", r)) return in.failure();
  flags::tutorial_hotkey_slots.store(static_cast<std::uint8_t>((d ? 1 : 0) + (a ? 2 : 0) + (r ? 4 : 0)));
  return Reply::null();
}

Reply set_tutorial_hotkeys_locked(Invocation& in) {
  bool locked = false;
  if (!in.boolean("locked", locked)) return in.failure();
  flags::tutorial_hotkeys_locked.store(locked);
  // Locking also clears the slot mask. Unlocking leaves the mask alone, so the slots stay empty
  // until init_tutorial_hotkey_slots is called again.
  if (locked) flags::tutorial_hotkey_slots.store(0);
  return Reply::null();
}

Reply set_server_down_flag(Invocation& in) {
  bool down = false;
  if (!in.boolean("down", down)) return in.failure();
  flags::server_down.store(down);
  // Only the change to "down" stops voice activity; clearing the flag just stores it. The flag is
  // set first, so code reached from the abort already reads the server as down.
  if (down) abort_voice_activity(in.app());
  return Reply::null();
}

Reply log_error(Invocation& in) {
  std::string message;
  if (!in.text("message", message)) return in.failure();
  // The page's text is made safe for the terminal; only our own colour codes remain.
  std::string line = "\x1b[31m" + terminal_safe(message) + "\x1b[0m\n";
  // Written by length and not as a format string, so a percent sign in the message is printed
  // literally.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return Reply::null();
}

Reply resize_overlay(Invocation& in) {
  double w = 0, h = 0;
  if (!in.f64("width", w) || !in.f64("height", h)) return in.failure();
  return Reply::null();
}

Reply set_scratchpad_typing_capture(Invocation& in) {
  bool on = false;
  if (!in.boolean("on", on)) return in.failure();
  return Reply::null();
}

// Both version commands take their text from here, so they format the packaged version the same
// way.
std::string version_text(Invocation& in) { return in.app().context().package.version.to_string(); }

Reply get_app_version(Invocation& in) { return Reply::of(version_text(in)); }

Reply get_app_version_info(Invocation& in) {
  std::string package = version_text(in);
  std::string client = version_text(in);
  return Reply::of({{"clientVersion", client}, {"packageVersion", package}, {"overrideActive", client != package}});
}

// The result is built before the guard unlocks, so the id is read entirely under the runtime's
// mutex. Without the runtime state there is no mutex to take, and the caller gets an error
// instead.
Result<std::string> instance_id(Invocation& in) {
  auto rt = in.app().state<AppInstanceRuntime>();
  if (!rt) return fail("poisoned lock: another task failed inside");
  std::lock_guard lock(rt->mu);
  return rt->instance_id;
}

Reply get_app_instance_id(Invocation& in) { return Reply::from(instance_id(in)); }

// Unpacks the result by hand because the id goes inside an object; get_app_instance_id can pass
// value or error straight on.
Reply get_instance_mode(Invocation& in) {
  auto id = instance_id(in);
  if (!id) return Reply::failure(id.error());
  return Reply::of({{"instanceId", id.value()}});
}

Reply restart_app(Invocation& in) {
  in.app().restart();
  return Reply::none();
}

// A name must have 9 to 29 characters, or the dispatcher's index logs it and leaves it out.
// "log_error" (9) and "set_scratchpad_typing_capture" (29) sit exactly on the limits, so a longer
// name here also needs a larger kMaxName.
const CommandEntry kCoreCommands[] = {
    {"set_minimize_to_tray", CommandKind::Sync, set_minimize_to_tray},
    {"init_tutorial_hotkey_slots", CommandKind::Sync, init_tutorial_hotkey_slots},
    {"set_tutorial_hotkeys_locked", CommandKind::Sync, set_tutorial_hotkeys_locked},
    {"set_server_down_flag", CommandKind::Sync, set_server_down_flag},
    {"log_error", CommandKind::Sync, log_error},
    {"resize_overlay", CommandKind::Sync, resize_overlay},
    {"set_scratchpad_typing_capture", CommandKind::Sync, set_scratchpad_typing_capture},
    {"get_app_version", CommandKind::Sync, get_app_version},
    {"get_app_version_info", CommandKind::Sync, get_app_version_info},
    {"get_app_instance_id", CommandKind::Sync, get_app_instance_id},
    {"get_instance_mode", CommandKind::Sync, get_instance_mode},
    {"restart_app", CommandKind::Sync, restart_app},
};
}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> core_commands() { return kCoreCommands; }

}  // namespace talvenor
