#pragma once
// The marker of an update under way (`update-in-progress.json`) and the leftovers of an interrupted one.
#include <string>

#include "lib/result.h"

namespace talvenor {
struct AppHandle;

Result<void> write_update_session(const std::string& target_version, const std::string& instance_id);
void remove_update_session();
bool update_session_exists();
// Removes "pending", "updates" and "pending_update" in the local data directory and, unless a
// post-update acknowledgement is pending, the cached release manifest. Follows no symbolic link.
void remove_pending_update_files(AppHandle& app);
// Removes a marker that no update of this process owns, with the leftovers, and says so once.
void clear_orphan_update_session(AppHandle& app);

}  // namespace talvenor
