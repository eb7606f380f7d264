/*
 * Keeps a marker file on disk during an update, so that a later start can tell that one was
 * interrupted. clear_orphan_update_session combines the other functions: it looks for the marker,
 * checks that no update is active in this process, then deletes the leftovers and the marker.
 * Deleting is best effort and ignores errors, while writing returns the first error it meets.
 */
#include "updates/update_session.h"

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/core_state.h"
#include "lib/log.h"
#include "settings/file_store.h"
#include "lib/app_paths.h"
#include "updates/release_info.h"
#include "updates/release_versions.h"

namespace talvenor {
namespace fs = std::filesystem;

namespace {
Result<fs::path> marker_path() { return app_data_file("update-in-progress.json"); }
}  // namespace

Result<void> write_update_session(const std::string& target_version, const std::string& instance_id) {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  if (auto r = ensure_private_dir(dir.value()); !r) return r;
  nlohmann::json session = {{"instanceId", instance_id},
                            {"startedAt", rfc3339_utc(std::chrono::system_clock::now())},
                            {"targetVersion", target_version}};
  auto path = marker_path();
  if (!path) return fail(path.error());
  auto text = serialize_json(session, JsonLayout::Pretty);
  if (!text) return fail(text.error());
  return write_file_whole(path.value(), text.value());
}

void remove_update_session() {
  auto path = marker_path();
  if (!path) return;
  std::error_code ec;
  fs::remove(path.value(), ec);
}

// Looks at the entry itself, so a marker that is a dangling symbolic link still counts as present.
bool update_session_exists() {
  auto path = marker_path();
  if (!path) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(path.value(), ec));
}

void remove_pending_update_files(AppHandle& app) {
  if (auto local = local_app_data_dir()) {
    for (const char* name : {"pending", "updates", "pending_update"}) {
      fs::path p = local.value() / name;
      std::error_code ec;
      auto st = fs::symlink_status(p, ec);
      if (ec || !fs::exists(st)) continue;
      // A link is removed as a link: nothing outside the program's own folder is touched.
      if (fs::is_symlink(st)) fs::remove(p, ec);
      else fs::remove_all(p, ec);
    }
  }
  auto cached = latest_release_path();
  if (!cached) return;
  // Only a record that loads and has show_post_update_ack set keeps the cached manifest; when
  // loading fails, the manifest is deleted as well.
  if (auto info = load_release_info(app); info && info.value().show_post_update_ack) return;
  std::error_code ec;
  fs::remove(cached.value(), ec);
}

void clear_orphan_update_session(AppHandle& app) {
  if (!update_session_exists()) return;
  if (flags::update_flow_active.load()) return;
  // The marker goes last: if the process ends during the clean-up, the next call still finds it
  // and starts over.
  remove_pending_update_files(app);
  remove_update_session();
  log_err("[Updater] cleared orphan in-progress update from previous session");
}

}  // namespace talvenor
