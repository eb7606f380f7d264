#pragma once
// Building the embedded asset table: compression, script hashes, the perfect-hash layout and the C++ source
// that the build compiles into the executable. Used by the asset_gen tool at build time (and by tests).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.h"

namespace talvenor {

// One file of the front end's build output: its table path ("/" + the path under the folder, "/"-separated)
// and its bytes.
struct AssetFile {
  std::string path;
  std::vector<unsigned char> bytes;
};

// A perfect-hash layout: slots[i] is the index (into the input list) of the path stored at index i.
struct PerfectHashLayout {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slots;
};

// One displacement pair for every five entries, rounded up.
std::size_t displacement_count(std::size_t entries) noexcept;

// Tries to place every path on its own index with this key and `pair_count` displacement pairs (the
// compress-hash-displace search: buckets by hash, largest first, each given the first pair that puts all of
// its paths on free indexes). Nothing when this key does not work. Paths must be distinct.
std::optional<PerfectHashLayout> place_paths(std::uint64_t key, std::span<const std::string> paths,
                                             std::size_t pair_count);

struct BuiltAsset {
  std::string path;
  std::vector<unsigned char> compressed;
};

struct BuiltAssetTable {
  std::uint64_t key = 0;  // shared by the asset map and the page hash map
  std::vector<Displacement> displacements;
  std::vector<BuiltAsset> entries;         // in index order
  std::vector<std::string> script_hashes;  // one per ".js" path, in path order
  std::vector<Displacement> page_displacements;
  std::vector<std::string> pages;          // in index order; each page maps to an empty hash list
};

// The pages of the page hash map.
inline constexpr std::string_view kTablePages[] = {"/index.html", "/overlay.html"};

// Brotli-compresses one file as one stream (also when it does not shrink). Throws std::runtime_error.
std::vector<unsigned char> brotli_compress(std::span<const unsigned char> bytes);

// "'sha256-" + standard Base64 (padded) of the SHA-256 of `bytes` + "'".
std::string script_hash_text(std::span<const unsigned char> bytes);

// Builds the whole table. Throws std::invalid_argument for a path that does not begin with "/" or appears
// twice, std::runtime_error when compression fails or no key places every path.
BuiltAssetTable build_asset_table(std::span<const AssetFile> files);

// A run-time AssetTable over a built one (which must outlive it), for checks of the generated layout.
class AssetTableView {
 public:
  explicit AssetTableView(const BuiltAssetTable& built);
  AssetTableView(const AssetTableView&) = delete;
  AssetTableView& operator=(const AssetTableView&) = delete;
  const AssetTable& table() const noexcept { return table_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> hashes_;
  std::vector<PageHashEntry> pages_;
  AssetTable table_;
};

// The generated files: the C++ source that defines embedded_asset_table() and the blob of all compressed
// data that the assembly source embeds as `talvenor_asset_blob`.
struct GeneratedAssetTable {
  std::string source;
  std::vector<unsigned char> blob;
};
GeneratedAssetTable render_asset_table(const BuiltAssetTable& built);

}  // namespace talvenor
