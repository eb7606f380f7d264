#pragma once
// The release notes of the running version (`release-info.json`), the compiled-in seed, and the
// bookkeeping that carries the notes of a new version across the restart of an update
// (`pending-post-update.json`).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

struct ReleaseInfo {
  std::string version;
  std::string notes;
  std::string doc_link;
  bool show_post_update_ack = false;
  bool operator==(const ReleaseInfo&) const = default;
};

// The running version: the package version of the application configuration.
std::string running_version(AppHandle& app);

json release_info_to_json(const ReleaseInfo& info);  // {version, notes, docLink, showPostUpdateAck}
ReleaseInfo release_info_from_json(const json& value, const std::string& default_version);
std::optional<ReleaseInfo> parse_release_info_text(const std::string& text);
ReleaseInfo default_release_info(const std::string& version);

Result<std::filesystem::path> release_info_path();
Result<ReleaseInfo> load_release_info(AppHandle& app);
Result<void> save_release_info(const ReleaseInfo& info);

// The seed compiled into the program; tests replace its text (none: no seed).
std::optional<ReleaseInfo> read_release_info_seed();
void set_release_info_seed_text_for_tests(std::optional<std::string> text);

void reconcile_release_info_seed(AppHandle& app);
void fill_release_notes_from_seed(ReleaseInfo& info);
void apply_cached_release_notes(AppHandle& app, ReleaseInfo& info);
bool correct_stale_release_info(AppHandle& app, ReleaseInfo& info);
void refresh_release_info_at_startup(AppHandle& app);

// Commands' bodies.
ReleaseInfo get_release_info(AppHandle& app);
Result<void> ack_release_info(AppHandle& app);
Result<void> preview_post_update_modal(AppHandle& app);

// Post-update bookkeeping.
void write_pending_post_update(const std::string& target_version, const json& manifest);
void remove_pending_post_update();
void stage_post_update_release_info(AppHandle& app, const json& manifest, const std::string& target_version);
void flag_post_update_ack_pending(AppHandle& app, const json& manifest, const std::string& target_version);
void discard_staged_post_update(AppHandle& app);
void emit_post_update_ack_pending(AppHandle& app);
void apply_pending_post_update(AppHandle& app);
void clear_stale_pending_post_update(AppHandle& app);
// Blocking: re-emits "post-update-ack-pending" every interval while the flag is set, at most `attempts`
// times. Start it on a worker.
void post_update_ack_check(AppHandle& app);

}  // namespace talvenor
