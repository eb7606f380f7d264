#pragma once
// The voice settings the front end pushes (read before settings.json), the tap-or-hold flag and the
// revision guard shared by the push and the tap-or-hold command.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

// One cached entry behind its own lock.
template <class T>
class CacheEntry {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::optional<T> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // Replaces the value and returns the previous one.
  std::optional<T> exchange(std::optional<T> v) {
    std::lock_guard lock(mu_);
    std::swap(value_, v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

struct VoiceSettingsCache {
  CacheEntry<std::string> conversational_tone;
  CacheEntry<json> dictational_tone;
  CacheEntry<bool> auto_replace_keywords;
  CacheEntry<bool> auto_dictation_formatting;
  CacheEntry<bool> index_recent_interactions;
  CacheEntry<bool> index_scratchpad;
  CacheEntry<std::string> speech_language;
};

// The process-wide cache.
VoiceSettingsCache& voice_settings_cache();

// True: latched recording ("tap-to-toggle"); false: push-to-talk ("hold-to-record").
inline std::atomic<bool> hold_to_record_flag{true};
// True once set_hold_to_record applied a value; pushes then leave the flag alone.
inline std::atomic<bool> hold_to_record_explicit{false};

// Serialises pushes and the tap-or-hold command; guards the last applied revision.
struct SettingsGuard {
  std::mutex mu;
  std::uint64_t last_settings_revision = 0;
};
SettingsGuard& settings_guard();

// Empties every cache entry, in the fixed order (used on a change of active user).
void clear_voice_settings_cache();

// One voice-settings push as the front end sends it; absent members are std::nullopt.
struct VoiceTonesPush {
  std::optional<std::string> conversational_tone;
  std::optional<json> dictational_tone;
  std::optional<bool> auto_replace_keywords, auto_dictation_formatting, hold_to_record;
  std::optional<bool> index_recent_interactions, index_scratchpad;
  std::optional<std::string> speech_language;
  std::optional<std::uint64_t> settings_revision;
  std::optional<std::string> owner_id;
};

// Applies a push (or drops it for a foreign owner or an old revision). Returns whether it was applied.
bool push_voice_tones(AppHandle& app, const VoiceTonesPush& push);

Result<bool> get_hold_to_record(AppHandle& app, const std::string& owner_id);
// Stores the tap-or-hold flag. When the value changes, the main window hears "hold-to-record-changed"
// (the value) and reads it again, so it never has to ask on a timer.
void store_hold_to_record(AppHandle& app, bool value);

// Returns every value of this file to its start-up state (tests).
void reset_voice_settings_for_tests();

}  // namespace talvenor
