/*
 * Builds the program's per-user directories from the environment, the XDG variable first and the
 * home directory second, and returns paths without checking that they exist.
 */
#include "lib/app_paths.h"

#include <cstdlib>

#include "config/app_config.h"

namespace talvenor {
namespace {
Result<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // The XDG rules: a relative value is invalid and ignored.
  if (v && *v && v[0] == '/') return std::filesystem::path(v) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return fail("could not determine the home directory");
  // With HOME set to /home/u and XDG_DATA_HOME unset, app_data_dir gives /home/u/.local/share
  // followed by the identifier.
  return std::filesystem::path(home) / fallback / kAppIdentifier;
}
}  // namespace

Result<std::filesystem::path> app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

Result<std::filesystem::path> app_data_file(std::string_view name) {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return dir.value() / std::filesystem::path(name);
}

}  // namespace talvenor
