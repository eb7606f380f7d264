/*
 * Keeps the release record of the running version on disk and tells the front end when a
 * post-update notice is due. Its notes and link come from the saved record, from the cached latest
 * release when that is for the running version, and from the compiled-in seed where they are still
 * blank. An update stages a marker file and a flagged record; after the restart the marker is
 * applied if the running version is its target, and dropped otherwise. Functions that change the
 * saved record hold one recursive lock across load, change and save, since they also call each
 * other.
 */
#include "updates/release_info.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/app_config.h"
#include "lib/log.h"
#include "platform/app.h"
#include "settings/file_store.h"
#include "settings/text_util.h"
#include "lib/app_paths.h"
#include "updates/release_versions.h"
#include "updates/update_timings.h"

#include "config/release_info_seed.h"

namespace talvenor {
namespace {
namespace fs = std::filesystem;

// Saves of the release information never interleave.
std::recursive_mutex g_file_mu;

std::mutex g_seed_mu;
// A separate flag, because an override without text is meaningful too: it stands for a program
// with no seed.
bool g_seed_overridden = false;
std::optional<std::string> g_seed_text;

bool blank(const std::string& s) { return trim_unicode(s).empty(); }

// Yields nothing for a non-object, a missing key or another type, so {"notes": 5} reads like a
// manifest without notes.
std::optional<std::string> text_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `docLink` when present (its text, or nothing when not a text); `doc_link` only when `docLink` is absent.
std::optional<std::string> doc_link_member(const json& v) {
  if (!v.is_object()) return std::nullopt;
  if (v.contains("docLink")) return text_member(v, "docLink");
  return text_member(v, "doc_link");
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

Result<fs::path> pending_post_update_path() { return app_data_file("pending-post-update.json"); }

Result<json> read_json_file(const fs::path& p) {
  auto text = read_text_file(p);
  if (!text) return fail(text.error());
  if (!text.value()) return fail("file missing");
  return parse_json_text(*text.value());
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw instead.
std::string dump_ordered(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// One instance shared by the whole process. Callers that copy it at their start keep the same
// values for their whole run.
UpdateTimings& update_timings() {
  static UpdateTimings t;
  return t;
}

std::string running_version(AppHandle& app) { return app.context().package.version.to_string(); }

json release_info_to_json(const ReleaseInfo& info) {
  return {{"version", info.version}, {"notes", info.notes}, {"docLink", info.doc_link},
          {"showPostUpdateAck", info.show_post_update_ack}};
}

// Lenient by design of its fallbacks: a wrong type costs only that field. The camel-case flag
// decides whenever it is present, so {"showPostUpdateAck": 1, "show_post_update_ack": true} gives
// false.
ReleaseInfo release_info_from_json(const json& value, const std::string& default_version) {
  ReleaseInfo r = default_release_info(default_version);
  if (!value.is_object()) return r;
  if (auto v = text_member(value, "version")) r.version = *v;
  if (auto v = text_member(value, "notes")) r.notes = *v;
  r.doc_link = doc_link_member(value).value_or("");
  const char* flag = value.contains("showPostUpdateAck") ? "showPostUpdateAck" : "show_post_update_ack";
  auto it = value.find(flag);
  r.show_post_update_ack = it != value.end() && it->is_boolean() && it->get<bool>();
  return r;
}

// Stricter than release_info_from_json: without a text version there is no result, so the "0.0.0"
// passed below never reaches a caller.
std::optional<ReleaseInfo> parse_release_info_text(const std::string& text) {
  auto v = parse_json_text(text);
  if (!v || !text_member(v.value(), "version")) return std::nullopt;
  return release_info_from_json(v.value(), "0.0.0");
}

ReleaseInfo default_release_info(const std::string& version) { return ReleaseInfo{version, "", "", false}; }

Result<fs::path> release_info_path() { return app_data_file("release-info.json"); }

// Fails instead of inventing a record, which leaves each caller to choose between the default
// record and doing nothing.
Result<ReleaseInfo> load_release_info(AppHandle& app) {
  std::string version = running_version(app);
  auto path = release_info_path();
  if (!path) return fail(path.error());
  if (!file_exists(path.value())) return fail("release info file missing");
  auto text = read_text_file(path.value());
  if (!text) return fail(text.error());
  if (!text.value()) return fail("release info file missing");
  auto v = parse_json_text(*text.value());
  if (!v) return fail(v.error());
  return release_info_from_json(v.value(), version);
}

Result<void> save_release_info(const ReleaseInfo& info) {
  std::lock_guard lock(g_file_mu);
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  if (auto r = ensure_private_dir(dir.value()); !r) return r;
  auto path = release_info_path();
  if (!path) return fail(path.error());
  // The ordered type writes the keys in the order set here; plain nlohmann::json would sort them
  // by name.
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["notes"] = info.notes;
  j["docLink"] = info.doc_link;
  j["showPostUpdateAck"] = info.show_post_update_ack;
  return write_file_whole(path.value(), dump_ordered(j));
}

void set_release_info_seed_text_for_tests(std::optional<std::string> text) {
  std::lock_guard lock(g_seed_mu);
  g_seed_overridden = true;
  g_seed_text = std::move(text);
}

std::optional<ReleaseInfo> read_release_info_seed() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_seed_mu);
    text = g_seed_overridden ? g_seed_text : std::optional<std::string>(build::kReleaseInfoSeed);
  }
  if (!text) return std::nullopt;
  auto v = parse_json_text(*text);
  if (!v) return std::nullopt;
  // The "0.0.0" stands in when the seed has no version. Filling in notes ignores the seed's
  // version, and a record made from the seed gets the running version through
  // correct_stale_release_info.
  return release_info_from_json(v.value(), "0.0.0");
}

// Makes sure a record exists before it is read. Repeated calls leave a parsable file alone, so
// readers can call this each time.
void reconcile_release_info_seed(AppHandle& app) {
  std::lock_guard lock(g_file_mu);
  auto path = release_info_path();
  if (path && file_exists(path.value())) {
    // A file that is not JSON is kept aside (time-stamped) and made again, not left to fail every read.
    if (!set_aside_if_unparsable(path.value())) return;
  }
  ReleaseInfo info = read_release_info_seed().value_or(default_release_info(running_version(app)));
  (void)save_release_info(info);
}

// Fills blanks only and does not compare versions; text already in the record is kept.
void fill_release_notes_from_seed(ReleaseInfo& info) {
  auto seed = read_release_info_seed();
  if (!seed) return;
  if (blank(info.notes) && !blank(seed->notes)) info.notes = seed->notes;
  if (blank(info.doc_link) && !blank(seed->doc_link)) info.doc_link = seed->doc_link;
}

// Unlike the seed, cached text replaces what the record holds, unless the cached text is blank.
// The result is not saved here.
void apply_cached_release_notes(AppHandle& app, ReleaseInfo& info) {
  auto path = latest_release_path();
  if (!path) return;
  auto text = read_text_file(path.value());
  if (!text || !text.value()) return;
  auto cached = parse_release_info_text(*text.value());
  if (!cached) return;
  std::string version = running_version(app);
  // The cache may describe a release that is not installed yet: with 1.4.0 running, cached notes
  // for 1.5.0 must not be shown.
  if (cached->version != version) return;
  if (!blank(cached->notes)) info.notes = cached->notes;
  if (!blank(cached->doc_link)) info.doc_link = cached->doc_link;
  info.version = version;
}

// Compares for equality, not order, so a record from a newer version is corrected after a
// downgrade too. Returns true when the record changed, and the caller then has to save it.
bool correct_stale_release_info(AppHandle& app, ReleaseInfo& info) {
  std::string version = running_version(app);
  if (info.version == version) return false;
  log_err(fmt::format("[ReleaseInfo] correcting stale version {} -> {}", info.version, version));
  info.version = version;
  // The flag was set for another version, so it does not carry over.
  info.show_post_update_ack = false;
  apply_cached_release_notes(app, info);
  if (blank(info.notes) || blank(info.doc_link)) fill_release_notes_from_seed(info);
  return true;
}

void refresh_release_info_at_startup(AppHandle& app) {
  std::lock_guard lock(g_file_mu);
  reconcile_release_info_seed(app);
  auto loaded = load_release_info(app);
  if (!loaded) return;
  ReleaseInfo info = loaded.value();
  bool corrected = correct_stale_release_info(app, info);
  // Taken after the correction, so the comparison below detects only later changes to the text; a
  // correction is tracked by its own flag. Without either, the file is not rewritten.
  std::string notes = info.notes, link = info.doc_link;
  apply_cached_release_notes(app, info);
  if (blank(info.notes) || blank(info.doc_link)) fill_release_notes_from_seed(info);
  if (info.notes != notes || info.doc_link != link || corrected) (void)save_release_info(info);
}

// Always returns a record, with the default one as the last resort. Only a version correction is
// written back; notes filled in by the other branches live in the returned copy.
ReleaseInfo get_release_info(AppHandle& app) {
  std::lock_guard lock(g_file_mu);
  reconcile_release_info_seed(app);
  auto loaded = load_release_info(app);
  ReleaseInfo info = loaded ? loaded.value() : default_release_info(running_version(app));
  if (correct_stale_release_info(app, info)) {
    (void)save_release_info(info);
  } else if (info.show_post_update_ack) {
    apply_cached_release_notes(app, info);
  } else if (blank(info.notes) || blank(info.doc_link)) {
    apply_cached_release_notes(app, info);
    if (blank(info.notes) || blank(info.doc_link)) fill_release_notes_from_seed(info);
  }
  return info;
}

Result<void> ack_release_info(AppHandle& app) {
  std::lock_guard lock(g_file_mu);
  reconcile_release_info_seed(app);
  auto loaded = load_release_info(app);
  if (!loaded) return fail(loaded.error());
  ReleaseInfo info = loaded.value();
  info.show_post_update_ack = false;
  if (auto r = save_release_info(info); !r) return r;
  // The cached release goes only after the cleared flag has been saved, so a failed save keeps
  // both. An error from the removal is ignored and the acknowledgement still succeeds.
  if (auto p = latest_release_path()) {
    std::error_code ec;
    fs::remove(p.value(), ec);
  }
  return {};
}

Result<void> preview_post_update_modal(AppHandle& app) {
  {
    std::lock_guard lock(g_file_mu);
    auto loaded = load_release_info(app);
    ReleaseInfo info = loaded ? loaded.value() : default_release_info(running_version(app));
    info.version = running_version(app);
    info.show_post_update_ack = true;
    // The seed fills blanks first, then the cache may replace them, so cached notes for the
    // running version win.
    fill_release_notes_from_seed(info);
    apply_cached_release_notes(app, info);
    if (auto r = save_release_info(info); !r) return r;
  }
  // Emitted after the record is saved and the lock released, so a listener that reads it at once
  // finds the flag set.
  emit_post_update_ack_pending(app);
  return {};
}

// ---- post-update bookkeeping ---------------------------------------------------------------------

void write_pending_post_update(const std::string& target_version, const json& manifest) {
  auto path = pending_post_update_path();
  if (!path) return;
  // The data directory is not created here: the pipeline has written into it before.
  json marker = {{"targetVersion", target_version}, {"installConfirmed", true},
                 {"markedAt", rfc3339_utc(std::chrono::system_clock::now())}};
  // Copied only when the manifest has them as text; when the key is absent,
  // apply_pending_post_update keeps the record's own value.
  if (auto notes = text_member(manifest, "notes")) marker["notes"] = *notes;
  if (auto link = doc_link_member(manifest)) marker["docLink"] = *link;
  auto text = serialize_json(marker, JsonLayout::Pretty);
  if (!text) return;
  std::error_code ec;
  if (!fs::is_directory(path.value().parent_path(), ec)) return;
  (void)write_file_whole(path.value(), text.value());
}

void remove_pending_post_update() {
  auto path = pending_post_update_path();
  if (!path) return;
  std::error_code ec;
  fs::remove(path.value(), ec);
}

void stage_post_update_release_info(AppHandle& app, const json& manifest, const std::string& target_version) {
  std::lock_guard lock(g_file_mu);
  write_pending_post_update(target_version, manifest);
  ReleaseInfo info;
  // A manifest that names a version supplies the whole record. Otherwise the saved record is the
  // base, so a manifest with only notes keeps the saved link.
  if (text_member(manifest, "version")) {
    info = release_info_from_json(manifest, target_version);
  } else if (auto loaded = load_release_info(app)) {
    info = loaded.value();
  } else {
    info = default_release_info(target_version);
  }
  info.version = target_version;
  info.show_post_update_ack = true;
  // Blank manifest text does not erase what the base record had.
  if (auto notes = text_member(manifest, "notes"); notes && !blank(*notes)) info.notes = *notes;
  if (auto link = doc_link_member(manifest); link && !blank(*link)) info.doc_link = *link;
  if (auto r = save_release_info(info); !r)
    log_err(fmt::format("[ReleaseInfo] failed to stage post-update release info: {}", r.error()));
}

void flag_post_update_ack_pending(AppHandle& app, const json& manifest, const std::string& target_version) {
  stage_post_update_release_info(app, manifest, target_version);
  emit_post_update_ack_pending(app);
}

// Undoes the marker and the flag of a staged update. The target version stays in the record until
// a later correction replaces it with the running one.
void discard_staged_post_update(AppHandle& app) {
  std::lock_guard lock(g_file_mu);
  remove_pending_post_update();
  auto loaded = load_release_info(app);
  if (!loaded) return;
  ReleaseInfo info = loaded.value();
  if (info.show_post_update_ack) {
    info.show_post_update_ack = false;
    (void)save_release_info(info);
  }
}

void emit_post_update_ack_pending(AppHandle& app) { app.emit("post-update-ack-pending", nullptr); }

void apply_pending_post_update(AppHandle& app) {
  {
    std::lock_guard lock(g_file_mu);
    auto path = pending_post_update_path();
    if (!path || !file_exists(path.value())) return;
    auto marker = read_json_file(path.value());
    // An unreadable marker, or one without a target, stays on disk and nothing is emitted.
    if (!marker) return;
    auto target = text_member(marker.value(), "targetVersion");
    if (!target) return;
    std::error_code ec;
    auto confirmed = marker.value().find("installConfirmed");
    // Only a literal true counts as confirmed; a missing or non-boolean value discards the marker.
    if (confirmed == marker.value().end() || !confirmed->is_boolean() || !confirmed->get<bool>()) {
      fs::remove(path.value(), ec);
      return;
    }
    std::string version = running_version(app);
    // A marker for 1.5.0 while 1.4.0 is still running means the new version is not the one that
    // started, so no notice is due.
    if (*target != version) {
      fs::remove(path.value(), ec);
      return;
    }
    auto loaded = load_release_info(app);
    ReleaseInfo info = loaded ? loaded.value() : default_release_info(version);
    info.version = version;
    info.show_post_update_ack = true;
    if (auto notes = text_member(marker.value(), "notes")) info.notes = *notes;
    if (auto link = doc_link_member(marker.value())) info.doc_link = *link;
    // Comes after the marker's text, so non-blank cached notes take precedence over it.
    apply_cached_release_notes(app, info);
    (void)save_release_info(info);
    // Removed after the save: if the process stops between the two, the marker is still there and
    // the step can be repeated.
    fs::remove(path.value(), ec);
  }
  emit_post_update_ack_pending(app);
}

void clear_stale_pending_post_update(AppHandle& app) {
  std::lock_guard lock(g_file_mu);
  auto path = pending_post_update_path();
  // While a marker exists the record is left to apply_pending_post_update, because a version
  // mismatch may belong to an update in progress.
  if (path && file_exists(path.value())) return;
  auto loaded = load_release_info(app);
  if (!loaded) return;
  ReleaseInfo info = loaded.value();
  std::string version = running_version(app);
  if (info.version == version) return;
  log_err(fmt::format("[ReleaseInfo] clearing stale version {} (binary {})", info.version, version));
  info.version = version;
  info.show_post_update_ack = false;
  (void)save_release_info(info);
}

void post_update_ack_check(AppHandle& app) {
  const UpdateTimings t = update_timings();
  // Each round sleeps first, and a failed load uses up a round. With 3 attempts and the flag never
  // cleared, the event goes out three times; the first load that finds the flag cleared ends the
  // loop.
  for (int attempt = 0; attempt < t.ack_check_attempts; ++attempt) {
    std::this_thread::sleep_for(t.ack_check_interval);
    auto loaded = load_release_info(app);
    if (!loaded) continue;
    if (!loaded.value().show_post_update_ack) return;
    emit_post_update_ack_pending(app);
  }
}

}  // namespace talvenor
