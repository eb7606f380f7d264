#pragma once
// Version texts of releases and the cached release manifest (`update/latest.json`).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;

// True for a dotted version: after trimming white space, two to four parts of ASCII digits split at ".".
bool parse_dotted_version(std::string_view text);
// (major, minor, patch) of a dotted version; a missing part or one above 32 bits counts as 0.
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> version_triple(std::string_view text);
// True only when both versions are dotted versions and the manifest's `version` is strictly newer.
bool compare_release_version(const json& manifest, std::string_view client_version);

// The path of `latest.json` in the `update` folder of the application data directory.
Result<std::filesystem::path> latest_release_path();
// Writes the manifest there (two-space indent, keys sorted at every level), whole; returns the path.
Result<std::filesystem::path> write_latest_release(const json& manifest);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace talvenor
