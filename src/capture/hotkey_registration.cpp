/*
 * Keeps three things in step: the chord stored in each slot record, the chords held by the
 * global-shortcut service, and the list of registered chords. Setting or clearing a slot changes
 * its record and the service, then rebuilds the list from the records. Capture mode and the update
 * flow take chords out of the service but leave them in the records, so registering again needs no
 * other source. Each record has its own lock, and a refresh also runs under one register lock. Key
 * events go to one replaceable handler that is looked up when the event arrives.
 */
#include "capture/hotkey_registration.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/log.h"

namespace talvenor {
namespace {

// Guards the pointer g_handler only; handler calls run outside this lock.
std::mutex g_handler_mu;
std::shared_ptr<VoiceHotkeyHandler> g_handler;

// The register lock of `refresh_voice_hotkeys`. A holder that fails inside leaves a description behind;
// later refreshes refuse to run.
struct RegisterLock {
  std::mutex mu;
  // Once set it is not cleared here, so refreshes fail for the rest of the process.
  std::optional<std::string> poisoned;
};
RegisterLock& register_lock() {
  static RegisterLock lock;
  return lock;
}

const char* state_word(ShortcutState s) { return s == ShortcutState::Pressed ? "pressed" : "released"; }

// Registers `chord` after a best-effort unregistration, so a chord still registered can be taken again.
Result<void> register_with_service(const HotkeyContext& ctx, const HotkeyChord& chord, ShortcutHandler handler) {
  // Registering without a service is an error, whereas unregister_quietly treats it as nothing to
  // do.
  if (!ctx.service) return fail("Global hotkeys are not available on this desktop.");
  (void)ctx.service->unregister_shortcut(to_shortcut(chord));
  if (auto err = ctx.service->register_shortcut(to_shortcut(chord), std::move(handler))) return fail(*err);
  return {};
}

void unregister_quietly(const HotkeyContext& ctx, const HotkeyChord& chord) {
  if (ctx.service) (void)ctx.service->unregister_shortcut(to_shortcut(chord));
}

// Runs `fn` with the record of a voice slot.
template <class F>
decltype(auto) with_slot(const HotkeyContext& ctx, HotkeySlot slot, F&& fn) {
  // The records are distinct types, so `fn` must be a generic callable that returns the same type
  // for each. Any slot other than assistant or dictation lands on the re-paste record.
  switch (slot) {
    case HotkeySlot::Assistant: return fn(*ctx.assistant);
    case HotkeySlot::Dictation: return fn(*ctx.dictation);
    default: return fn(*ctx.repaste);
  }
}

// Takes no record lock itself, so it can be called with the slot's lock held, as
// register_voice_hotkeys does, or without it, as set_slot_hotkey does.
Result<void> register_slot_chord(const HotkeyContext& ctx, HotkeySlot slot, const HotkeyChord& chord) {
  switch (slot) {
    case HotkeySlot::Assistant: return register_voice_hotkey(ctx, chord, HotkeyMode::Assistant);
    case HotkeySlot::Dictation: return register_voice_hotkey(ctx, chord, HotkeyMode::Dictation);
    default: return register_repaste_hotkey(ctx, chord);
  }
}

std::string_view updated_line(HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Assistant: return "✅ Updated Direct Assistant hotkey: ";
    case HotkeySlot::Dictation: return "✅ Updated Direct Dictation hotkey: ";
    default: return "✅ Updated Repaste hotkey: ";
  }
}

std::string_view cleared_line(HotkeySlot slot) {
  switch (slot) {
    case HotkeySlot::Assistant: return "✅ Cleared Direct Assistant hotkey";
    case HotkeySlot::Dictation: return "✅ Cleared Direct Dictation hotkey";
    default: return "✅ Cleared Repaste hotkey";
  }
}

}  // namespace

void LoggingVoiceHotkeyHandler::on_voice_hotkey_event(AppHandle&, const VoiceHotkeyBinding& binding,
                                                      ShortcutState state) {
  log_err(fmt::format("[hotkey] {} {}", binding.name, state_word(state)));
}

void LoggingVoiceHotkeyHandler::on_repaste_hotkey_event(AppHandle&, ShortcutState state) {
  log_err(fmt::format("[hotkey] Repaste {}", state_word(state)));
}

// Passing null brings back the logging handler at the next lookup.
void set_voice_hotkey_handler(std::shared_ptr<VoiceHotkeyHandler> handler) {
  std::lock_guard lock(g_handler_mu);
  g_handler = std::move(handler);
}

// Does not return null: the logging handler is created on first need. The caller gets its own
// shared pointer, so a handler replaced during an event stays alive until that event is done.
std::shared_ptr<VoiceHotkeyHandler> voice_hotkey_handler() {
  std::lock_guard lock(g_handler_mu);
  if (!g_handler) g_handler = std::make_shared<LoggingVoiceHotkeyHandler>();
  return g_handler;
}

Result<HotkeyContext> hotkey_context(AppHandle& app) {
  HotkeyContext ctx;
  ctx.app = &app;
  ctx.service = app.state<GlobalShortcuts>();
  ctx.activation = app.state<HotkeyState>();
  ctx.assistant = app.state<AssistantHotkeyState>();
  ctx.dictation = app.state<DictationHotkeyState>();
  ctx.repaste = app.state<RepasteHotkeyState>();
  ctx.audio = app.state<AudioState>();
  ctx.mic = app.state<MicSelection>();
  // The service is left out of this check on purpose, since null is a valid state for it;
  // registration then reports the error.
  if (!ctx.activation || !ctx.assistant || !ctx.dictation || !ctx.repaste || !ctx.audio || !ctx.mic)
    return fail("The hotkey records are not set up.");
  return ctx;
}

void install_hotkey_services(AppHandle& app, std::shared_ptr<GlobalShortcuts> service) {
  if (service) app.states().manage<GlobalShortcuts>(std::move(service), "GlobalShortcuts");
}

// The binding is built once and shared with the callback, so each press sees the chord and mode
// given here, not later changes to the slot.
Result<void> register_voice_hotkey(const HotkeyContext& ctx, const HotkeyChord& chord, HotkeyMode mode) {
  std::string name(mode_name(mode));
  AppHandle* app = ctx.app;
  auto binding = std::make_shared<VoiceHotkeyBinding>(VoiceHotkeyBinding{name, ctx.audio, ctx.mic, chord, mode});
  // The callback keeps a plain pointer to the app, so the app has to outlive the registration.
  // Looking the handler up inside means one installed later also serves chords already registered.
  auto r = register_with_service(ctx, chord, [app, binding](ShortcutState state) {
    if (app) voice_hotkey_handler()->on_voice_hotkey_event(*app, *binding, state);
  });
  if (!r) {
    log_err(fmt::format("[hotkey] FAILED to register {}: {}", name, r.error()));
    return r;
  }
  log_err("[hotkey] registered " + name);
  return {};
}

Result<void> register_repaste_hotkey(const HotkeyContext& ctx, const HotkeyChord& chord) {
  AppHandle* app = ctx.app;
  return register_with_service(ctx, chord, [app](ShortcutState state) {
    if (app) voice_hotkey_handler()->on_repaste_hotkey_event(*app, state);
  });
}

// Registers what the records hold; empty slots are skipped and count as success.
Result<void> register_voice_hotkeys(const HotkeyContext& ctx) {
  unregister_activation_hotkey(ctx);
  for (HotkeySlot slot : {HotkeySlot::Assistant, HotkeySlot::Dictation, HotkeySlot::Repaste}) {
    auto r = with_slot(ctx, slot, [&](auto& rec) -> Result<void> {
      // Held through the service call, so the chord cannot be changed or cleared between reading
      // and registering it.
      std::lock_guard lock(rec.mu);
      if (!rec.chord) return {};
      return register_slot_chord(ctx, slot, *rec.chord);
    });
    // Returns before the list is rebuilt; chords registered earlier in the loop stay with the
    // service.
    if (!r) return r;
  }
  record_registered_hotkeys(ctx);
  return {};
}

void unregister_voice_hotkeys(const HotkeyContext& ctx) {
  unregister_activation_hotkey(ctx);
  for (HotkeySlot slot : {HotkeySlot::Assistant, HotkeySlot::Dictation, HotkeySlot::Repaste}) {
    with_slot(ctx, slot, [&](auto& rec) {
      std::lock_guard lock(rec.mu);
      if (rec.chord) unregister_quietly(ctx, *rec.chord);
    });
  }
  // Emptied although the records still hold their chords, because none of them is meant to be
  // active now.
  store_registered_hotkeys({});
}

void unregister_activation_hotkey(const HotkeyContext& ctx) {
  std::lock_guard lock(ctx.activation->mu);
  // The flag makes repeated calls harmless, so callers need not check whether the chord is
  // registered.
  if (!ctx.activation->registered) return;
  if (ctx.activation->chord) unregister_quietly(ctx, *ctx.activation->chord);
  ctx.activation->registered = false;
}

// Rebuilds the list from scratch. Locks are taken one at a time and released before the next, so
// no lock order between records has to be kept. The activation chord goes in only when both of its
// flags are set.
void record_registered_hotkeys(const HotkeyContext& ctx) {
  std::vector<HotkeyChord> list;
  {
    std::lock_guard lock(ctx.activation->mu);
    if (ctx.activation->enabled && ctx.activation->registered && ctx.activation->chord)
      list.push_back(*ctx.activation->chord);
  }
  for (HotkeySlot slot : {HotkeySlot::Assistant, HotkeySlot::Dictation, HotkeySlot::Repaste}) {
    with_slot(ctx, slot, [&](auto& rec) {
      std::lock_guard lock(rec.mu);
      if (rec.chord) list.push_back(*rec.chord);
    });
  }
  store_registered_hotkeys(list);
}

Result<void> refresh_voice_hotkeys(const HotkeyContext& ctx) {
  auto& rl = register_lock();
  std::lock_guard lock(rl.mu);
  // A plain error returned by the registration does not set this; an exception does, since it may
  // leave the chords half changed.
  if (rl.poisoned) return fail("hotkey register lock poisoned: " + *rl.poisoned);
  try {
    unregister_voice_hotkeys(ctx);
    return register_voice_hotkeys(ctx);
  } catch (const std::exception& e) {
    rl.poisoned = e.what();
    throw;
  } catch (...) {
    rl.poisoned = "a hotkey refresh failed while holding the lock";
    throw;
  }
}

Result<void> set_slot_hotkey(const HotkeyContext& ctx, HotkeySlot slot, const std::string& first_key,
                             const std::string& second_key) {
  auto modifier = parse_hotkey_modifier(first_key);
  if (!modifier) return fail("Invalid modifier key");
  auto key = parse_hotkey_key(second_key);
  if (!key) return fail("Invalid second key");
  HotkeyChord chord = make_chord(*modifier, *key);
  // Checked before anything is touched, so an invalid or conflicting choice leaves the old chord
  // registered and stored.
  if (auto other = find_hotkey_conflict(slot, chord, *ctx.activation, *ctx.assistant, *ctx.dictation, *ctx.repaste))
    return fail(conflict_text(*other));

  // Empties the slot and releases the old chord in one locked step. The lock ends here, so the
  // slot is seen as empty while the service is asked for the new chord.
  std::optional<HotkeyChord> old = with_slot(ctx, slot, [&](auto& rec) {
    std::lock_guard lock(rec.mu);
    auto taken = std::exchange(rec.chord, std::nullopt);
    if (taken) unregister_quietly(ctx, *taken);
    return taken;
  });

  if (auto r = register_slot_chord(ctx, slot, chord); !r) {
    // Keep the user's working chord: put it back in its slot and register it again.
    if (old) {
      with_slot(ctx, slot, [&](auto& rec) {
        std::lock_guard lock(rec.mu);
        // The lock was released in between, so a chord stored by another caller in the meantime is
        // not overwritten.
        if (!rec.chord) rec.chord = old;
      });
      if (auto back = register_slot_chord(ctx, slot, *old); !back)
        log_err(fmt::format("[hotkey] could not restore the previous {}: {}", slot_label(slot), back.error()));
      record_registered_hotkeys(ctx);
    }
    // The caller gets the reason the new chord failed, even when restoring the old one failed too;
    // that second error is only logged.
    return r;
  }

  with_slot(ctx, slot, [&](auto& rec) {
    std::lock_guard lock(rec.mu);
    // Stored only after the service accepted it, so a refused chord does not reach the record.
    rec.chord = chord;
  });
  log_out(std::string(updated_line(slot)) + first_key + " + " + second_key);
  if (slot == HotkeySlot::Assistant) set_assistant_hotkey_names(std::pair{first_key, second_key});
  record_registered_hotkeys(ctx);
  return {};
}

void clear_slot_hotkey(const HotkeyContext& ctx, HotkeySlot slot) {
  with_slot(ctx, slot, [&](auto& rec) {
    std::lock_guard lock(rec.mu);
    auto taken = std::exchange(rec.chord, std::nullopt);
    // Leaves the lambda only: the names and the list below are updated even when the slot was
    // already empty.
    if (!taken) return;
    unregister_quietly(ctx, *taken);
    log_out(std::string(cleared_line(slot)));
  });
  if (slot == HotkeySlot::Assistant) set_assistant_hotkey_names(std::nullopt);
  record_registered_hotkeys(ctx);
}

Result<void> set_hotkey_capture_mode(const HotkeyContext& ctx, HotkeyCaptureState& capture, bool active) {
  // The exchange makes the switch happen once per change: a second "on" while active returns
  // success without unregistering again.
  if (capture.active.exchange(active) == active) return {};
  flags::hotkey_capture_active.store(active);
  if (active) {
    // Comes before the chords go down, so a reply waiting to be typed does not land in the
    // capture.
    voice_hotkey_handler()->cancel_pending_assistant_typing();
    unregister_voice_hotkeys(ctx);
  } else if (auto r = register_voice_hotkeys(ctx); !r) {
    return r;
  }
  log_out(fmt::format("✅ Hotkey capture mode: {}", active ? "true" : "false"));
  return {};
}

// Stopping the recording does not depend on the hotkey context: if that fails, the chords are left
// alone and the rest still runs.
void suspend_hotkeys_for_update(AppHandle& app) {
  auto ctx = hotkey_context(app);
  if (ctx) unregister_voice_hotkeys(ctx.value());
  bool aborted = false;
  if (auto audio = app.state<AudioState>()) {
    std::lock_guard lock(audio->mu);
    // Either flag is enough to count as a running turn; its samples and release times are dropped
    // together so no part of it is processed later.
    if (audio->utterance_active || audio->recording_live) {
      audio->recording_live = false;
      audio->utterance_active = false;
      audio->release_announced = false;
      audio->capture_end.reset();
      audio->released_at.reset();
      audio->samples.clear();
      aborted = true;
    }
    audio->is_processing = false;
  }
  // Events go out after the audio lock is released, so a listener that needs the audio state is
  // not blocked. Only a turn that was cut off gives "recording-aborted"; the other two events are
  // sent each time.
  if (aborted) app.emit("recording-aborted", nullptr);
  app.emit("processing-end", nullptr);
  app.emit("update-flow-active", {{"active", true}});
}

}  // namespace talvenor
