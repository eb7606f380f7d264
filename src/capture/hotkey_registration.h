#pragma once
// Binding the voice chords to their handlers through the global-shortcut service.
#include <memory>
#include <string>

#include "capture/hotkeys.h"
#include "lib/result.h"
#include "platform/app.h"

namespace talvenor {

// What a registered voice chord's handler is called with.
struct VoiceHotkeyBinding {
  std::string name;  // "Assistant", "Dictation" or "Auto"
  std::shared_ptr<AudioState> audio;
  std::shared_ptr<MicSelection> mic;
  HotkeyChord chord;
  HotkeyMode mode = HotkeyMode::Auto;
};

// What the chords do when pressed and released. Runs on the main thread. The recording code installs
// its own; the default one only logs the press and the release.
struct VoiceHotkeyHandler {
  virtual ~VoiceHotkeyHandler() = default;
  virtual void on_voice_hotkey_event(AppHandle& app, const VoiceHotkeyBinding& binding, ShortcutState state) = 0;
  virtual void on_repaste_hotkey_event(AppHandle& app, ShortcutState state) = 0;
  // Gives up an assistant reply waiting to be typed (capture mode is turning on).
  virtual void cancel_pending_assistant_typing() {}
};
struct LoggingVoiceHotkeyHandler : VoiceHotkeyHandler {
  void on_voice_hotkey_event(AppHandle& app, const VoiceHotkeyBinding& binding, ShortcutState state) override;
  void on_repaste_hotkey_event(AppHandle& app, ShortcutState state) override;
};
void set_voice_hotkey_handler(std::shared_ptr<VoiceHotkeyHandler> handler);
std::shared_ptr<VoiceHotkeyHandler> voice_hotkey_handler();

// Everything the registration steps work on, taken from the application's state objects.
struct HotkeyContext {
  AppHandle* app = nullptr;
  std::shared_ptr<GlobalShortcuts> service;  // null: the desktop offers no global shortcuts
  std::shared_ptr<HotkeyState> activation;
  std::shared_ptr<AssistantHotkeyState> assistant;
  std::shared_ptr<DictationHotkeyState> dictation;
  std::shared_ptr<RepasteHotkeyState> repaste;
  std::shared_ptr<AudioState> audio;
  std::shared_ptr<MicSelection> mic;
};
// Fails when a state object is missing.
Result<HotkeyContext> hotkey_context(AppHandle& app);

// Makes the shortcut service available to the hotkey code and lets the update flow register the voice
// chords again when it gives the screen back.
void install_hotkey_services(AppHandle& app, std::shared_ptr<GlobalShortcuts> service);

Result<void> register_voice_hotkey(const HotkeyContext& ctx, const HotkeyChord& chord, HotkeyMode mode);
Result<void> register_repaste_hotkey(const HotkeyContext& ctx, const HotkeyChord& chord);
// Registers the assistant, dictation and re-paste chords in that order; stops at the first failure.
Result<void> register_voice_hotkeys(const HotkeyContext& ctx);
// Unregisters every chord; the slots keep their chords.
void unregister_voice_hotkeys(const HotkeyContext& ctx);
void unregister_activation_hotkey(const HotkeyContext& ctx);
void record_registered_hotkeys(const HotkeyContext& ctx);
// Unregisters and registers every chord again under the register lock.
Result<void> refresh_voice_hotkeys(const HotkeyContext& ctx);

// Sets one voice slot from the front end's key names. On a failed registration the slot's previous
// chord is put back and registered again before the error is returned.
Result<void> set_slot_hotkey(const HotkeyContext& ctx, HotkeySlot slot, const std::string& first_key,
                             const std::string& second_key);
// Empties one voice slot (activation is not a voice slot).
void clear_slot_hotkey(const HotkeyContext& ctx, HotkeySlot slot);
// Capture mode: on unregisters the chords, off registers them again.
Result<void> set_hotkey_capture_mode(const HotkeyContext& ctx, HotkeyCaptureState& capture, bool active);

// The update flow takes the screen: chords down, any recording abandoned, the windows told.
void suspend_hotkeys_for_update(AppHandle& app);

}  // namespace talvenor
