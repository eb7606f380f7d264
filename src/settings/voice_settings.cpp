/*
 * Takes the settings pushed by the front end and keeps them in process-wide caches that other
 * readers consult. A push is filtered by owner and revision, then applied entry by entry, and a
 * change that makes derived state stale also clears that state. The cache and the guard are
 * function-local statics, built on first use.
 */
#include "settings/voice_settings.h"

#include "lib/log.h"
#include "platform/app.h"
#include "settings/neighbours.h"
#include "settings/sign_in.h"
#include "settings/user_settings.h"

namespace talvenor {

VoiceSettingsCache& voice_settings_cache() {
  static VoiceSettingsCache cache;
  return cache;
}

SettingsGuard& settings_guard() {
  static SettingsGuard guard;
  return guard;
}

void clear_voice_settings_cache() {
  auto& c = voice_settings_cache();
  c.conversational_tone.set(std::nullopt);
  c.dictational_tone.set(std::nullopt);
  c.auto_replace_keywords.set(std::nullopt);
  c.auto_dictation_formatting.set(std::nullopt);
  c.index_recent_interactions.set(std::nullopt);
  c.index_scratchpad.set(std::nullopt);
  c.speech_language.set(std::nullopt);
}

bool push_voice_tones(AppHandle& app, const VoiceTonesPush& push) {
  auto& guard = settings_guard();
  // Held to the end, so pushes apply one at a time; std::mutex is not recursive, so nothing called
  // below may take it again.
  std::lock_guard lock(guard.mu);
  // The owner is checked first, so a foreign push cannot advance the revision. With revision 7
  // applied, another 7 is dropped and 8 passes; a push without a revision skips that check.
  if (push.owner_id && *push.owner_id != current_active_user_id(app)) return false;
  if (push.settings_revision) {
    if (*push.settings_revision <= guard.last_settings_revision) return false;
    guard.last_settings_revision = *push.settings_revision;
  }
  auto& cache = voice_settings_cache();

  if (push.speech_language) {
    auto previous = cache.speech_language.exchange(push.speech_language);
    // Filling an empty entry is not a change, so the first language pushed leaves the key pools
    // alone.
    bool changed = previous && *previous != *push.speech_language;
    clear_transcription_language_cache();
    if (changed) call_neighbour(Neighbour::ClearEphemeralKeyPools, app);
  }
  if (push.hold_to_record && !hold_to_record_explicit.load()) store_hold_to_record(app, *push.hold_to_record);
  if (push.auto_dictation_formatting) cache.auto_dictation_formatting.set(push.auto_dictation_formatting);

  bool index_switched_off = false;
  if (push.index_recent_interactions) {
    auto previous = cache.index_recent_interactions.exchange(push.index_recent_interactions);
    if (previous == true && !*push.index_recent_interactions) index_switched_off = true;
    if (!*push.index_recent_interactions) call_neighbour(Neighbour::ClearTurnHistory, app);
  }
  if (push.index_scratchpad) {
    auto previous = cache.index_scratchpad.exchange(push.index_scratchpad);
    if (previous == true && !*push.index_scratchpad) index_switched_off = true;
  }
  if (index_switched_off) call_neighbour(Neighbour::ClearEphemeralKeyPools, app);

  // Unlike the entries above, an absent tone empties its entry, after which effective_tones falls
  // back to the stored one. Losing a cached tone also counts as a change.
  auto previous_tone = cache.conversational_tone.exchange(push.conversational_tone);
  if (previous_tone && (!push.conversational_tone || *push.conversational_tone != *previous_tone))
    call_neighbour(Neighbour::ClearEphemeralKeyPools, app);

  cache.dictational_tone.set(push.dictational_tone);
  if (push.auto_replace_keywords) cache.auto_replace_keywords.set(push.auto_replace_keywords);
  return true;
}

void store_hold_to_record(AppHandle& app, bool value) {
  // exchange compares and stores in one step, so of two concurrent calls that switch to the same
  // value only one emits the event.
  if (hold_to_record_flag.exchange(value) != value) app.emit_to("main", "hold-to-record-changed", value);
}

Result<bool> get_hold_to_record(AppHandle& app, const std::string& owner_id) {
  std::string active = current_active_user_id(app);
  if (!active.empty() && active == owner_id) return hold_to_record_flag.load();
  return fail("Account changed");
}

void reset_voice_settings_for_tests() {
  clear_voice_settings_cache();
  hold_to_record_flag.store(true);
  hold_to_record_explicit.store(false);
  std::lock_guard lock(settings_guard().mu);
  settings_guard().last_settings_revision = 0;
}

}  // namespace talvenor
