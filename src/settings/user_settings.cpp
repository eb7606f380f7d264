/*
 * Saves a user's settings.json and answers what the voice settings are now. A save is queued; on
 * the writer's thread it replaces the file, then compares old and new contents to decide which
 * derived state of the active user to drop. Readers take a pushed value from the cache when there
 * is one, otherwise they parse the file and fall back to a default. The normalised transcription
 * language is kept here behind its own mutex, so whatever changes the language must also clear it.
 */
#include "settings/user_settings.h"

#include <mutex>

#include "platform/app.h"
#include "settings/file_store.h"
#include "settings/file_writer.h"
#include "settings/neighbours.h"
#include "settings/sign_in.h"
#include "settings/text_util.h"
#include "settings/user_files.h"
#include "settings/voice_settings.h"
#include "lib/app_paths.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

std::mutex g_language_mu;
std::optional<std::string> g_transcription_language;

// Reads and parses a file without trimming; none on any failure.
std::optional<json> read_parsed(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text || !text.value()) return std::nullopt;
  auto v = parse_json_text(*text.value());
  if (!v) return std::nullopt;
  return std::move(v.value());
}

// The active user's settings.json, parsed; none when there is no active user or the file does not parse.
std::optional<json> read_active_settings(AppHandle& app) {
  if (current_active_user_id(app).empty()) return std::nullopt;
  auto dir = user_data_dir(app, std::nullopt);
  if (!dir) return std::nullopt;
  return read_parsed(dir.value() / kSettingsFile);
}

// Returns a pointer into `obj`, valid only while that object stays alive and unchanged. A
// non-object yields null just like a missing key, so callers can pass any parsed file; a key
// stored as JSON null is still found.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

json cached_or_stored(const CacheEntry<bool>& cache, const json& stored, const char* key) {
  if (auto v = cache.get()) return *v;
  if (const json* s = member(stored, key)) return *s;
  return false;
}

// A cached value answers without touching the disk. Otherwise the flag comes from the snapshot,
// where no active user, an unreadable file or a value that is not a boolean all read as false.
bool cached_or_snapshot_flag(AppHandle& app, const CacheEntry<bool>& cache, const char* key) {
  if (auto v = cache.get()) return *v;
  auto snap = voice_settings_snapshot(app);
  if (!snap) return false;
  const json* v = member(*snap, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A key absent from both sides counts as unchanged; a key present on one side only counts as
// changed, even when its value is null.
bool same_member(const json& a, const json& b, const char* key) {
  const json* x = member(a, key);
  const json* y = member(b, key);
  if (!x || !y) return !x && !y;
  return *x == *y;
}

}  // namespace

Result<json> load_user_settings(AppHandle& app, std::optional<std::string_view> user_id) {
  return load_user_file(app, user_id, kSettingsFile);
}

namespace {

// The write and what it invalidates, on the file writer's thread.
Result<void> write_user_settings(AppHandle& app, const fs::path& dir, const std::string& id, const json& settings) {
  if (auto d = ensure_private_dir(dir); !d) return d;
  fs::path path = dir / kSettingsFile;
  // The old contents must be read before the replace below, since afterwards there is nothing left
  // to compare with.
  std::optional<json> old = read_parsed(path);
  auto bytes = serialize_json(settings, JsonLayout::Pretty);
  if (!bytes) return fail(bytes.error());
  if (auto w = replace_json_file(path, bytes.value()); !w) return w;

  // The file is on disk by now, so every return from here reports success. The caches concern the
  // active user, so a save for another id invalidates nothing. The id is compared here because the
  // active user may change while the save waits in the queue. The lock ends with this block and is
  // not held during the calls below.
  if (auto st = app.state<AppState>()) {
    std::lock_guard lock(st->user_mu);
    if (st->active_user_id != id) return {};
  } else {
    return {};
  }
  if (!old) {
    clear_transcription_language_cache();
    return {};
  }
  // One differing key is enough, and the pools are cleared at most once per save. Going from
  // "processor": "Standard" to "Enhanced" clears them, while a change to "indexScratchpad" alone
  // does not.
  for (const char* key : {"conversationalTone", "voiceProcessing", "centralProcessing", "processor", "speechLanguage"}) {
    if (!same_member(*old, settings, key)) {
      call_neighbour(Neighbour::ClearEphemeralKeyPools, app);
      break;
    }
  }
  if (!same_member(*old, settings, "speechLanguage")) clear_transcription_language_cache();
  return {};
}

}  // namespace

void queue_save_user_settings(AppHandle& app, json settings, std::optional<std::string_view> user_id,
                              std::function<void(const Result<void>&)> done) {
  if (!user_id || trim_unicode(*user_id).empty()) return done(fail("user id required"));
  std::string id = trimmed(*user_id);
  auto dir = user_data_dir(app, id);
  if (!dir) return done(fail(dir.error()));
  fs::path d = dir.value();
  // The queued job keeps this pointer, so the AppHandle has to outlive the writer's pending work;
  // the id, folder and settings are held by value.
  AppHandle* a = &app;
  queue_file_replace(
      d / kSettingsFile, [a, d, id, settings = std::move(settings)] { return write_user_settings(*a, d, id, settings); },
      std::move(done));
}

std::optional<json> voice_settings_snapshot(AppHandle& app) {
  auto stored = read_active_settings(app);
  if (!stored) return std::nullopt;
  const json& s = *stored;
  // The first key present wins, so "processor" overrides the other two. With only
  // "voiceProcessing": "Enhanced" stored, the snapshot has "Enhanced" for voiceProcessing and
  // processor but "Standard" for centralProcessing.
  auto first_of = [&](std::initializer_list<const char*> keys) -> json {
    for (const char* k : keys)
      if (const json* v = member(s, k)) return *v;
    return "Standard";
  };
  auto& cache = voice_settings_cache();
  json out = json::object();
  out["voiceProcessing"] = first_of({"processor", "voiceProcessing"});
  out["centralProcessing"] = first_of({"processor", "centralProcessing"});
  out["processor"] = first_of({"processor", "voiceProcessing", "centralProcessing"});
  const json* threshold = member(s, "contextSummarizationThreshold");
  out["contextSummarizationThreshold"] = threshold ? *threshold : json(80);
  out["autoReplaceKeywords"] = cached_or_stored(cache.auto_replace_keywords, s, "autoReplaceKeywords");
  out["autoDictationFormatting"] = cached_or_stored(cache.auto_dictation_formatting, s, "autoDictationFormatting");
  out["indexRecentInteractions"] = cached_or_stored(cache.index_recent_interactions, s, "indexRecentInteractions");
  out["indexScratchpad"] = cached_or_stored(cache.index_scratchpad, s, "indexScratchpad");
  return out;
}

bool is_enhanced_processor(AppHandle& app) {
  auto snap = voice_settings_snapshot(app);
  if (!snap) return false;
  const json& p = (*snap)["processor"];
  return p.is_string() && ascii_lower(p.get<std::string>()) == "enhanced";
}

bool index_recent_interactions_enabled(AppHandle& app) {
  return cached_or_snapshot_flag(app, voice_settings_cache().index_recent_interactions, "indexRecentInteractions");
}
bool cached_index_recent_interactions() { return voice_settings_cache().index_recent_interactions.get() == true; }
bool index_scratchpad_enabled(AppHandle& app) {
  return cached_or_snapshot_flag(app, voice_settings_cache().index_scratchpad, "indexScratchpad");
}
bool auto_replace_keywords_enabled(AppHandle& app) {
  return cached_or_snapshot_flag(app, voice_settings_cache().auto_replace_keywords, "autoReplaceKeywords");
}
bool auto_dictation_formatting_enabled(AppHandle& app) {
  return cached_or_snapshot_flag(app, voice_settings_cache().auto_dictation_formatting, "autoDictationFormatting");
}

// Tries the cache, the active user's file, then the settings.json directly in the application data
// directory. A file that fails to parse or has no string under the key passes the search on to the
// next one. The text is returned as stored, untrimmed.
std::string read_speech_language(AppHandle& app) {
  if (auto cached = voice_settings_cache().speech_language.get()) return *cached;
  auto base = app_data_dir();
  if (!base) return "auto";
  std::vector<fs::path> candidates;
  if (!current_active_user_id(app).empty())
    if (auto dir = user_data_dir(app, std::nullopt)) candidates.push_back(dir.value() / kSettingsFile);
  candidates.push_back(base.value() / kSettingsFile);
  for (const auto& path : candidates) {
    auto v = read_parsed(path);
    if (!v) continue;
    const json* lang = member(*v, "speechLanguage");
    if (lang && lang->is_string()) return lang->get<std::string>();
  }
  return "auto";
}

std::optional<std::string> speech_language_setting(AppHandle& app) {
  std::string lang = trimmed(read_speech_language(app));
  if (lang.empty()) return std::nullopt;
  return lang;
}

// Turns the setting into the form that is cached: "en_US" becomes "en-US", and "auto" in any
// letter case becomes an empty string. The lock is released while the file is read, so two threads
// may both do the work on a first call.
std::string transcription_language(AppHandle& app) {
  {
    std::lock_guard lock(g_language_mu);
    if (g_transcription_language) return *g_transcription_language;
  }
  std::string lang = trimmed(read_speech_language(app));
  if (ascii_lower(lang) == "auto") {
    lang.clear();
  } else {
    for (char& c : lang)
      if (c == '_') c = '-';
  }
  std::lock_guard lock(g_language_mu);
  g_transcription_language = lang;
  return lang;
}

void clear_transcription_language_cache() {
  std::lock_guard lock(g_language_mu);
  g_transcription_language.reset();
}

std::pair<std::optional<json>, std::optional<std::string>> read_stored_tones(AppHandle& app) {
  auto stored = read_active_settings(app);
  if (!stored) return {std::nullopt, std::nullopt};
  std::optional<json> dictational;
  if (const json* d = member(*stored, "dictationalTone")) dictational = *d;
  std::optional<std::string> conversational;
  if (const json* c = member(*stored, "conversationalTone"); c && c->is_string()) {
    std::string t = trimmed(c->get<std::string>());
    if (!t.empty()) conversational = std::move(t);
  }
  return {std::move(dictational), std::move(conversational)};
}

// Each tone is overridden on its own, so one can come from the cache and the other from the file.
std::pair<std::optional<json>, std::optional<std::string>> effective_tones(AppHandle& app) {
  auto [dictational, conversational] = read_stored_tones(app);
  auto& cache = voice_settings_cache();
  if (auto d = cache.dictational_tone.get()) dictational = std::move(d);
  if (auto c = cache.conversational_tone.get()) conversational = std::move(c);
  return {std::move(dictational), std::move(conversational)};
}

}  // namespace talvenor
