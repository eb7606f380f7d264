/*
 * Repeats the last voice interaction on request. A dictation goes to a detached thread that types
 * it again, an answer is sent out once more with its typing window re-armed, and anything else
 * ends in an error event. The re-type waits for the keys to come up, checks the focus and queues
 * its text on the shared typing queue, under one mutex from start to end. install_repaste puts
 * these functions into the port and hook tables through which other code calls them.
 */
#include "voice_turn/repaste.h"

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/voice_turn_port.h"
#include "context/context_capture.h"
#include "lib/log.h"
#include "output/typing.h"
#include "platform/app.h"
#include "voice_turn/last_interaction.h"
#include "voice_turn/reply_typing.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

std::mutex g_config_mu;
RetypeDurations g_durations;

// Held by a re-type from its key wait to the end of its typing, so that two quick presses type their
// copies one after the other. Never held together with another lock of this module.
std::mutex g_retype_mu;

bool blank(const std::optional<std::string>& text) { return !text || trim_white_space(*text).empty(); }

// Runs on the re-type thread and blocks it throughout. With the default durations, the keys are
// read about every 25 ms for up to 4 s, followed by a pause of 120 ms.
void retype(AppHandle& app, const std::string& text, const std::optional<HotkeyChord>& chord) {
  const auto d = retype_durations();
  const auto clock = poll_clock();
  const auto deadline = clock->now() + d.key_wait_limit;
  while (clock->now() < deadline) {
    if (chord && hotkey_is_held(*chord)) {
      clock->sleep_for(d.key_poll);
      continue;
    }
    if (any_modifier_held()) {
      clock->sleep_for(d.key_poll);
      continue;
    }
    break;
  }
  clock->sleep_for(d.settle);
  // A modifier still down after the wait is lifted, so that the text does not turn into shortcuts.
  release_held_modifiers();
  // Checked only after the wait, because the focus may move while the keys are still down.
  if (!is_focused_textbox()) {
    log_out("[REPASTE] no text box has the focus");
    app.emit("action-error", nlohmann::json{{"text", kSelectTextbox}});
    return;
  }
  std::shared_ptr<KeyboardSynth> synth = keyboard_for_typing(app);
  if (!synth) return;  // the user was told
  // The wait is needed twice over: the task holds `text` by reference, and the caller's lock on
  // g_retype_mu must last until the typing has ended.
  queue_typing(std::move(synth), [&text](KeyboardSynth& s) { type_dictation_text(s, text); }).wait();
}

}  // namespace

RetypeDurations retype_durations() {
  std::lock_guard lock(g_config_mu);
  return g_durations;
}

void set_retype_durations(const RetypeDurations& d) {
  std::lock_guard lock(g_config_mu);
  g_durations = d;
}

void retype_dictation_thread(AppHandle& app, std::string text, std::optional<HotkeyChord> chord) {
  // An exception that left a thread's function would end the process, so failures stop here as a
  // log line.
  try {
    std::lock_guard turn(g_retype_mu);
    retype(app, text, chord);
  } catch (const std::exception& e) {
    log_err(fmt::format("[REPASTE] re-type failed: {}", e.what()));
  }
}

void repaste_last_interaction(AppHandle& app) {
  const LastInteraction last = last_interaction();
  // A blank dictation falls through both branches and ends in the "nothing to repaste" error.
  if (last.kind == LastInteractionKind::dictation && !blank(last.text)) {
    const std::string& text = *last.text;
    log_out(fmt::format("[REPASTE] Re-typing last dictation ({} chars)", text.size()));
    std::optional<HotkeyChord> chord;
    if (auto slot = app.state<RepasteHotkeyState>()) {
      std::lock_guard lock(slot->mu);
      chord = slot->chord;
    }
    AppHandle* a = &app;
    try {
      // The text and the chord are copied into the thread, but the app is held by bare pointer and
      // must outlive it.
      std::thread([a, text, chord] { retype_dictation_thread(*a, text, chord); }).detach();
    } catch (const std::system_error& e) {
      log_err(fmt::format("[REPASTE] re-type thread not started: {}", e.what()));
    }
    return;
  }
  if (last.kind == LastInteractionKind::answer && !blank(last.text)) {
    log_out("[REPASTE] Re-showing last assistant answer");
    app.emit("ai-answer", nlohmann::json(*last.text));
    if (auto arm = voice_turn_hooks().start_reply_typing_window) arm(app, *last.text);
    return;
  }
  emit_action_error(app, kNothingToRepaste);
}

void install_repaste() {
  // Starts from the current port, so that the members not set here keep their values.
  auto port = turn_context_port();
  port.remember_reply_hotkey = [](HotkeyMode mode) { remember_reply_hotkey(mode); };
  port.cancel_pending_reply = [] { cancel_pending_reply(); };
  port.repaste_last_interaction = [](AppHandle& app) { repaste_last_interaction(app); };
  set_turn_context_port(std::move(port));

  auto hooks = voice_turn_hooks();
  hooks.start_reply_typing_window = [](AppHandle& app, const std::string& text) {
    start_reply_typing_window(app, text);
  };
  install_voice_turn_hooks(std::move(hooks));
}

}  // namespace talvenor
