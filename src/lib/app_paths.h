#pragma once
#include <filesystem>
#include <string_view>

#include "lib/result.h"

namespace talvenor {

// The application data directory: $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
Result<std::filesystem::path> app_data_dir();
// The local application data directory: $XDG_STATE_HOME (default ~/.local/state) joined with the identifier.
Result<std::filesystem::path> local_app_data_dir();
// The path of a file in the application data directory. Creates nothing.
Result<std::filesystem::path> app_data_file(std::string_view name);

}  // namespace talvenor
