#pragma once
// Copies the data files of an older installation into a still-empty application data directory.
#include <filesystem>
#include <vector>

#include "lib/result.h"

namespace talvenor {

// The older application folders, in search order: "com.qv.quor" and "com.qv.talvenor" beside the
// application data directory (in the same XDG data home).
std::vector<std::filesystem::path> legacy_app_data_candidates(const std::filesystem::path& app_data);

// Copies settings.json, quor_state.json, quor_backup.json, timers_state.json and release-info.json from
// the first candidate holding each, when `app_data` is missing or empty. Leaves the old folders alone.
Result<void> migrate_legacy_app_data(const std::filesystem::path& app_data,
                                     const std::vector<std::filesystem::path>& candidates);
// The same for the real application data directory.
Result<void> migrate_legacy_app_data();

}  // namespace talvenor
