#pragma once
// Whole-file storage for the per-user files: private directories, atomic replacement, JSON layouts.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;

// "<strerror> (os error N)" for an errno value.
std::string os_error_text(int err);

// Creates `dir` and its missing parents; every directory created here gets mode 0700.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Writes all of bytes to an open descriptor (short writes and interruptions continued).
Result<void> write_fd_all(int fd, std::string_view bytes);

// Replaces `path` with `bytes` whole: a temporary file beside it (mode 0600), fsync, rename, fsync of the
// directory. A failure at any point leaves the previous file as it was.
Result<void> write_file_whole(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file as UTF-8 text. Missing file -> nullopt; unreadable or not UTF-8 -> failure text.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Parses JSON; the failure text is the parser's message (it names line and column).
Result<json> parse_json_text(std::string_view text);

enum class JsonLayout { Pretty, Compact };
// Sorted keys at every level; pretty = two-space indent, no trailing line feed; UTF-8 kept unescaped.
Result<std::string> serialize_json(const json& value, JsonLayout layout);

// When `path` holds non-blank content that is not JSON, renames it to "<name>.unreadable-<UTC time>" so the
// next write does not destroy it. Returns the new path when it moved the file.
std::optional<std::filesystem::path> set_aside_if_unparsable(const std::filesystem::path& path);

// Replaces a JSON file whole (write_file_whole), first setting the old file aside when it may not be
// JSON. A file that is as this process last wrote it here (same inode, size and times) is not read again.
Result<void> replace_json_file(const std::filesystem::path& path, std::string_view bytes);

// Test seam: called with the temporary file after it was written and synced, before the rename; a failure
// aborts the write the way a crash at that moment would leave the disk.
extern std::function<Result<void>(const std::filesystem::path& temp)> g_before_rename_for_tests;

}  // namespace talvenor
