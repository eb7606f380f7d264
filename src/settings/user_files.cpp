/*
 * Reads, writes and clears the JSON files and the history log kept per user under "users" in the
 * application data directory. The queue functions resolve the path on the calling thread and then
 * hand a job with its own copies to the file writer; a path that cannot be resolved is reported
 * through the callback at once. The presence checks and the plain loads read the disk directly.
 * Prompts added natively to a backup are also remembered in a process-wide map, so that a later
 * save of the page's older copy does not lose them.
 */
#include "settings/user_files.h"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "settings/file_store.h"
#include "settings/file_writer.h"
#include "settings/sign_in.h"
#include "settings/text_util.h"
#include "lib/app_paths.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Compared by text, not by pointer, so it does not matter which constant the name came from.
JsonLayout layout_of(const char* file) {
  return std::string_view(file) == kLocalBackupFile ? JsonLayout::Compact : JsonLayout::Pretty;
}

// Prompt entries that the native side added to a user's backup and that the page's copy of the
// bucket does not hold yet, by user directory; read and changed only by file jobs.
// The page writes the whole backup from its copy, so until its copy holds an entry, each of its
// writes keeps the entry. Once it holds it, the page's list rules (it may drop the entry later).
constexpr std::size_t kMaxPendingPrompts = 200;

// Guards the map itself. The lists inside are used after the lock is released, which relies on
// file jobs being their only users.
std::mutex g_pending_mu;
std::map<std::string, std::vector<json>>& pending_map() {
  static std::map<std::string, std::vector<json>> pending;
  return pending;
}

// Creates an empty list on first use. std::map keeps its elements in place when other keys are
// added, so the reference stays valid until this key is erased; do not keep it across
// forget_pending_prompts.
std::vector<json>& pending_prompts_for(const fs::path& dir) {
  std::lock_guard lock(g_pending_mu);
  return pending_map()[dir.string()];
}

// Only text ids match. An entry with no id, or with a numeric one, equals nothing, not even
// itself.
bool same_prompt_id(const json& a, const json& b) {
  return a.is_object() && b.is_object() && a.contains("id") && b.contains("id") && a["id"].is_string() &&
         a["id"] == b["id"];
}

// Adds to a backup record written by the page the native entries its list lacks; forgets those it has.
json with_pending_prompts(const fs::path& dir, const json& record) {
  auto& pending = pending_prompts_for(dir);
  if (pending.empty() || !record.is_object()) return record;
  auto bucket = record.find("bucket");
  if (bucket == record.end() || !bucket->is_object()) return record;
  auto list = bucket->find("todayPrompts");
  // A list of an unexpected kind is written as the page sent it; a missing or null one becomes an
  // array below.
  if (list != bucket->end() && !list->is_null() && !list->is_array()) return record;
  json out = record;
  json& prompts = out["bucket"]["todayPrompts"];
  if (!prompts.is_array()) prompts = json::array();
  std::vector<json> still;
  std::vector<json> add;
  for (const auto& p : pending) {
    bool held = false;
    for (const auto& q : prompts)
      if (same_prompt_id(p, q)) held = true;
    // With A and B pending and B in the page's list, B is forgotten, while A is appended to the
    // record and stays pending. Once a save arrives that contains A, it is forgotten too.
    if (held) continue;
    still.push_back(p);
    add.push_back(p);
  }
  for (auto& p : add) prompts.push_back(std::move(p));
  pending = std::move(still);
  return out;
}

// A missing, unreadable or blank file counts as having no content.
bool file_has_content(const fs::path& path) {
  auto text = read_text_file(path);
  return text.ok() && text.value() && !trim_unicode(*text.value()).empty();
}

bool dir_has_user_data(const fs::path& dir) {
  for (const char* name : kUserDataFiles)
    if (file_has_content(dir / name)) return true;
  return false;
}

// Calls `fn` with each entry of `users`, skipping what cannot be listed; stops when `fn` returns true.
template <class F>
bool any_user_entry(const fs::path& users, F&& fn) {
  std::error_code ec;
  // A missing "users" directory ends here as an error code and counts as no entries.
  fs::directory_iterator it(users, ec), end;
  if (ec) return false;
  // The increment with an error code is used because `++` would throw when the listing fails.
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (fn(it->path())) return true;
  }
  return false;
}

Result<void> write_json_file(const fs::path& dir, const char* file, const json& value) {
  if (auto d = ensure_private_dir(dir); !d) return d;
  // Serialised before the file is touched, so a value that cannot be written as JSON leaves the
  // old file in place.
  auto bytes = serialize_json(value, layout_of(file));
  if (!bytes) return fail(bytes.error());
  return replace_json_file(dir / file, bytes.value());
}

Result<json> read_json_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(text.error());
  // No text or only white space is JSON null, not an error, so a first start without files loads
  // normally.
  if (!text.value() || trim_unicode(*text.value()).empty()) return json(nullptr);
  return parse_json_text(*text.value());
}

// A whole-file write of the record; the backup first takes the native prompt entries its list lacks.
Result<void> save_json_file(const fs::path& dir, const char* file, const json& value) {
  // The merge belongs to this path only. A native prompt change writes through write_json_file
  // directly, as it has already put its entry into the record.
  if (std::string_view(file) == kLocalBackupFile) return write_json_file(dir, file, with_pending_prompts(dir, value));
  return write_json_file(dir, file, value);
}

// A path that is not there counts as removed.
Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  fs::remove_all(path, ec);
  if (ec) return fail(error_text(ec));
  return {};
}

// Without a directory the pending entries of all users go.
void forget_pending_prompts(std::optional<fs::path> dir) {
  std::lock_guard lock(g_pending_mu);
  if (dir) pending_map().erase(dir->string());
  else pending_map().clear();
}

// A backup's stamp after a native change: the entry's time (now when it has none), never earlier than the
// stamp it had, so that the record never looks older than a copy it is newer than.
json raised_stamp(const json& record, const json* created) {
  // With "updatedAt" 2000, an entry created at 1500 leaves 2000, and one created at 2500 raises it
  // to 2500. A missing, negative or fractional creation time is replaced by the clock in
  // milliseconds.
  json stamp;
  if (created && (created->is_number_unsigned() || (created->is_number_integer() && created->get<std::int64_t>() >= 0)))
    stamp = *created;
  else
    stamp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto old = record.find("updatedAt");
  if (old != record.end() && old->is_number() && old->get<double>() >= stamp.get<double>()) return *old;
  return stamp;
}

}  // namespace

// Keeps ASCII letters, digits and hyphens and drops the rest, so "a/b.c" becomes "abc". With no
// slashes or dots left, the result is always a single directory name below "users".
std::string sanitize_user_id(std::string_view id) {
  std::string out;
  for (char c : id)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  return out;
}

Result<fs::path> user_data_dir(AppHandle& app, std::optional<std::string_view> user_id) {
  auto base = app_data_dir();
  if (!base) return fail(base.error());
  std::string id = user_id ? trimmed(*user_id) : std::string();
  // A missing or blank id means the active user.
  if (id.empty()) id = current_active_user_id(app);
  if (id.empty()) return fail("user id required for user storage");
  std::string clean = sanitize_user_id(id);
  // An id made only of dropped characters, such as "@@", must fail here: an empty name would make
  // the path "users" itself.
  if (clean.empty()) return fail("invalid user id");
  return base.value() / "users" / clean;
}

Result<json> load_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file) {
  // Loads insist on an explicit id, so the fallback to the active user in user_data_dir is never
  // reached from here.
  if (!user_id || trim_unicode(*user_id).empty()) return fail("user id required");
  auto dir = user_data_dir(app, trim_unicode(*user_id));
  if (!dir) return fail(dir.error());
  return read_json_file(dir.value() / file);
}

void queue_load_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file, LoadDone done) {
  // Same rule as the direct load, checked before queueing, so the callback then runs on the
  // calling thread before this function returns.
  if (!user_id || trim_unicode(*user_id).empty()) return done(fail("user id required"));
  auto dir = user_data_dir(app, trim_unicode(*user_id));
  if (!dir) return done(fail(dir.error()));
  fs::path path = dir.value() / file;
  queue_file_job(path, [path, done = std::move(done)] { done(read_json_file(path)); });
}

void queue_save_user_file(AppHandle& app, std::optional<std::string_view> user_id, const char* file, json value,
                          WriteDone done) {
  auto dir = user_data_dir(app, user_id);
  if (!dir) return done(fail(dir.error()));
  fs::path d = dir.value();
  // The pending prompts are merged inside the job, not here, so the write sees the list as it
  // stands when its turn comes. `file` is captured as a pointer and must outlive the job.
  queue_file_replace(
      d / file, [d, file, value = std::move(value)] { return save_json_file(d, file, value); }, std::move(done));
}

Result<json> load_local_backup(AppHandle& app, std::string_view user_id) {
  return load_user_file(app, user_id, kLocalBackupFile);
}

bool has_local_backup() {
  auto base = app_data_dir();
  if (!base) return false;
  if (any_user_entry(base.value() / "users", [](const fs::path& p) { return file_has_content(p / kLocalBackupFile); }))
    return true;
  // The data directory itself is checked as well, for a backup that lies outside "users".
  return file_has_content(base.value() / kLocalBackupFile);
}

bool has_local_data() {
  // The cheaper question first: a backup alone already settles the answer.
  if (has_local_backup()) return true;
  auto base = app_data_dir();
  if (!base) return false;
  if (any_user_entry(base.value() / "users", [](const fs::path& p) { return dir_has_user_data(p); })) return true;
  return dir_has_user_data(base.value());
}

void queue_clear_local_user_data(AppHandle& app, std::optional<std::string_view> user_id, WriteDone done) {
  auto base = app_data_dir();
  if (!base) return done(fail(base.error()));
  std::optional<fs::path> dir;
  // A blank id is treated like a missing one: `dir` stays empty and the whole "users" tree is
  // removed.
  if (user_id && !trim_unicode(*user_id).empty()) {
    auto d = user_data_dir(app, user_id);
    if (!d) return done(fail(d.error()));
    dir = d.value();
  }
  fs::path root = base.value();
  queue_file_job(dir ? *dir : root, [root, dir, done = std::move(done)] {
    // Forgotten first; otherwise the next backup save would bring the cleared prompts back.
    forget_pending_prompts(dir);
    if (auto r = remove_tree(dir ? *dir : root / "users"); !r) return done(r);
    // The files directly in the data directory go in both cases, even when one user was named.
    // Errors are ignored, since these files are often absent.
    for (const char* name : kUserDataFiles) {
      std::error_code ignored;
      fs::remove(root / name, ignored);
    }
    done({});
  });
}

void queue_clear_history_log(AppHandle& app, std::optional<std::string_view> user_id, WriteDone done) {
  auto dir = user_data_dir(app, user_id);
  if (!dir) return done(fail(dir.error()));
  fs::path path = dir.value() / kHistoryLogFile;
  queue_file_job(path, [path, done = std::move(done)] {
    std::error_code ec;
    // The log is emptied, not deleted, and a log that does not exist is not created.
    if (!fs::exists(path, ec)) return done({});
    done(write_file_whole(path, ""));
  });
}

// Best effort: without an active user, or when the file cannot be opened, the entry is dropped and
// the caller is not told.
void append_history_log(AppHandle& app, std::string_view entry) {
  auto dir = user_data_dir(app, std::nullopt);
  if (!dir) return;
  // Taken at the call, so the stamp shows when the event happened, not when the job ran.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string line = fmt::format("[{}] {}\n", secs.count(), entry);
  fs::path d = dir.value();
  queue_file_job(d / kHistoryLogFile, [d, line = std::move(line)] {
    if (!ensure_private_dir(d)) return;
    // "a" appends and "e" closes the descriptor on exec.
    std::FILE* f = std::fopen((d / kHistoryLogFile).c_str(), "ae");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  });
}

// Adds one prompt to the active user's existing backup. The job reads, changes and writes the file
// in one go, so it works on the content left by earlier jobs. Without a record that has a "bucket"
// object nothing is stored, and no backup is created.
void store_prompt_entry(AppHandle& app, const json& entry) {
  std::string user = current_active_user_id(app);
  if (user.empty()) return;
  auto dir = user_data_dir(app, user);
  if (!dir) return;
  fs::path d = dir.value();
  queue_file_job(d / kLocalBackupFile, [d, entry] {
    auto record = read_json_file(d / kLocalBackupFile);
    if (!record || !record.value().is_object()) return;
    json& rec = record.value();
    auto bucket = rec.find("bucket");
    if (bucket == rec.end() || !bucket->is_object()) return;
    // A missing list is created; a value of another kind is not ours to replace (it would be lost).
    auto existing = bucket->find("todayPrompts");
    if (existing != bucket->end() && !existing->is_null() && !existing->is_array()) return;
    json& prompts = (*bucket)["todayPrompts"];
    if (!prompts.is_array()) prompts = json::array();
    const json* id = entry.is_object() && entry.contains("id") ? &entry["id"] : nullptr;
    bool present = false;
    // An entry without a text id cannot be recognised as a duplicate, so it is appended each time.
    if (id && id->is_string())
      for (const auto& p : prompts)
        if (p.is_object() && p.contains("id") && p["id"] == *id) present = true;
    if (!present) {
      prompts.push_back(entry);
      // Only entries with a text id are remembered, because the later merge could never tell that
      // the page holds one without it.
      if (id && id->is_string()) {
        auto& pending = pending_prompts_for(d);
        pending.push_back(entry);
        // At the limit the oldest goes: the 201st entry pushes out the first, which then depends
        // on the page's copy alone.
        if (pending.size() > kMaxPendingPrompts) pending.erase(pending.begin());
      }
    }
    const json* created = entry.is_object() && entry.contains("createdAt") ? &entry["createdAt"] : nullptr;
    // Raised even when the entry was already present.
    rec["updatedAt"] = raised_stamp(rec, created);
    (void)write_json_file(d, kLocalBackupFile, rec);
  });
}

}  // namespace talvenor
