#pragma once
// The web front end compiled into the executable: a static, read-only table from path to brotli data,
// looked up through a perfect-hash map generated with the program (see asset_table_build.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor {

// One file of the front end: its path ("/index.html", "/assets/app-1a2b3c4d.js") and its bytes compressed
// as one brotli stream.
struct AssetEntry {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// A page of the front end and the further script hash texts that page alone allows.
struct PageHashEntry {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// Where `path` would be stored in a perfect-hash map of `entry_count` entries with this key and these
// displacement pairs. Both counts must be non-zero.
std::size_t perfect_hash_index(std::uint64_t key, std::span<const Displacement> displacements,
                               std::size_t entry_count, std::string_view path) noexcept;

// A compress-hash-displace map: every stored path sits at the index perfect_hash_index gives for it.
template <class Entry>
struct PerfectHashMap {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  // The entry stored under exactly `path` (case included), or nullptr.
  const Entry* find(std::string_view path) const noexcept {
    if (entries.empty() || displacements.empty()) return nullptr;
    const Entry& e = entries[perfect_hash_index(key, displacements, entries.size(), path)];
    return e.path == path ? &e : nullptr;
  }
};

using AssetMap = PerfectHashMap<AssetEntry>;
using PageHashMap = PerfectHashMap<PageHashEntry>;

struct AssetTable {
  AssetMap assets;
  // "'sha256-<base64>'" for every script (".js") of the table, for the content security policy.
  std::span<const std::string_view> script_hashes;
  PageHashMap page_hash_map;

  // The compressed bytes stored under `path`, or nothing.
  std::optional<std::span<const unsigned char>> lookup(std::string_view path) const noexcept;
  // The file's bytes, decompressed; nothing when the path is not in the table or its data is damaged.
  std::optional<std::string> read(std::string_view path) const;
  // The further hash texts of a page; empty for every page that has none and for any other path.
  std::span<const std::string_view> page_hashes(std::string_view page) const noexcept;
};

// Decompresses one brotli stream; nothing when the data is not a whole, valid stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The table compiled into this executable (defined by the generated source of the build).
const AssetTable& embedded_asset_table();

// The content type for a file path, chosen by its extension (case-insensitive); "application/octet-stream"
// for anything unknown.
std::string_view mime_type_for(std::string_view path) noexcept;

}  // namespace talvenor
