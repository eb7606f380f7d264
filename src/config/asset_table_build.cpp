#include "config/asset_table_build.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>

#include "config/siphash.h"

namespace talvenor {
namespace {

constexpr int kBrotliQuality = 9;
constexpr int kMaxKeyAttempts = 10000;

struct PathHash {
  std::uint32_t g, f1, f2;
};

PathHash hash_path(std::uint64_t key, std::string_view path) noexcept {
  const SipHash128 h = siphash13_128(0, key, path.data(), path.size());
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// Candidate keys: a fixed pseudo-random sequence, so the same files always give the same table.
std::uint64_t next_key(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void append_literal(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "01234567";
  out += '"';
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '-' || c == '_' || c == ' ' || c == '+' || c == '=' ||
                       c == '@' || c == ',';
    if (plain) {
      out += static_cast<char>(c);
    } else {  // three octal digits never run into the next character
      out += '\\';
      out += kDigits[(c >> 6) & 7];
      out += kDigits[(c >> 3) & 7];
      out += kDigits[c & 7];
    }
  }
  out += '"';
}

void append_displacements(std::string& out, std::string_view name, const std::vector<Displacement>& ds) {
  if (ds.empty()) return;
  out += "constexpr Displacement " + std::string(name) + "[] = {\n";
  for (const Displacement& d : ds) out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
  out += "};\n";
}

std::string span_of(bool empty, std::string_view name) {
  return empty ? std::string("{}") : std::string(name);
}

}  // namespace

std::size_t displacement_count(std::size_t entries) noexcept { return (entries + 4) / 5; }

std::optional<PerfectHashLayout> place_paths(std::uint64_t key, std::span<const std::string> paths,
                                             std::size_t pair_count) {
  const std::size_t n = paths.size();
  PerfectHashLayout layout;
  layout.key = key;
  layout.displacements.assign(pair_count, Displacement{0, 0});
  if (n == 0) return layout;
  if (pair_count == 0) return std::nullopt;

  std::vector<PathHash> hashes;
  hashes.reserve(n);
  for (const std::string& p : paths) hashes.push_back(hash_path(key, p));

  std::vector<std::vector<std::size_t>> buckets(pair_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % pair_count].push_back(i);
  std::vector<std::size_t> order(pair_count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = std::numeric_limits<std::size_t>::max();
  layout.slots.assign(n, kFree);
  std::vector<std::uint64_t> tried(n, 0);  // index -> the attempt that last claimed it
  std::uint64_t attempt = 0;
  std::vector<std::size_t> claimed;

  for (std::size_t b : order) {
    const std::vector<std::size_t>& bucket = buckets[b];
    if (bucket.empty()) break;  // sorted by size: the rest are empty too
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++attempt;
        claimed.clear();
        bool fits = true;
        for (std::size_t k : bucket) {
          const std::uint32_t mixed = d2 + hashes[k].f1 * d1 + hashes[k].f2;
          const std::size_t index = mixed % n;
          if (layout.slots[index] != kFree || tried[index] == attempt) {
            fits = false;
            break;
          }
          tried[index] = attempt;
          claimed.push_back(index);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < bucket.size(); ++j) layout.slots[claimed[j]] = bucket[j];
        layout.displacements[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

std::vector<unsigned char> brotli_compress(std::span<const unsigned char> bytes) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0 && !bytes.empty()) throw std::runtime_error("the file is too large to compress");
  capacity = std::max<std::size_t>(capacity, 64);
  std::vector<unsigned char> out(capacity);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                            bytes.data(), &size, out.data()) != BROTLI_TRUE) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash_text(std::span<const unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  unsigned char encoded[4 * ((32 + 2) / 3) + 1];
  const int len = EVP_EncodeBlock(encoded, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(len)) + "'";
}

BuiltAssetTable build_asset_table(std::span<const AssetFile> files) {
  std::vector<const AssetFile*> sorted;
  for (const AssetFile& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const AssetFile* a, const AssetFile* b) { return a->path < b->path; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i]->path.empty() || sorted[i]->path.front() != '/') {
      throw std::invalid_argument("asset path does not begin with \"/\": " + sorted[i]->path);
    }
    if (i > 0 && sorted[i]->path == sorted[i - 1]->path) {
      throw std::invalid_argument("asset path appears twice: " + sorted[i]->path);
    }
  }

  std::vector<std::string> paths;
  BuiltAssetTable built;
  for (const AssetFile* f : sorted) {
    paths.push_back(f->path);
    if (f->path.ends_with(".js")) built.script_hashes.push_back(script_hash_text(f->bytes));
  }
  const std::vector<std::string> pages(std::begin(kTablePages), std::end(kTablePages));

  std::uint64_t state = 0x74616c76656e6f72ULL;  // fixed seed: reproducible tables
  std::optional<PerfectHashLayout> assets, page_map;
  for (int i = 0; i < kMaxKeyAttempts; ++i) {
    const std::uint64_t key = next_key(state);
    assets = place_paths(key, paths, displacement_count(paths.size()));
    if (!assets) continue;
    page_map = place_paths(key, pages, 1);
    if (page_map) break;
  }
  if (!assets || !page_map) {
    throw std::runtime_error("no hash key places every asset path on its own index");
  }

  built.key = assets->key;
  built.displacements = std::move(assets->displacements);
  for (std::size_t input : assets->slots) {
    built.entries.push_back(BuiltAsset{sorted[input]->path, brotli_compress(sorted[input]->bytes)});
  }
  built.page_displacements = std::move(page_map->displacements);
  for (std::size_t input : page_map->slots) built.pages.push_back(pages[input]);
  return built;
}

AssetTableView::AssetTableView(const BuiltAssetTable& built) {
  for (const BuiltAsset& e : built.entries) entries_.push_back(AssetEntry{e.path, e.compressed.data(), e.compressed.size()});
  for (const std::string& h : built.script_hashes) hashes_.push_back(h);
  for (const std::string& p : built.pages) pages_.push_back(PageHashEntry{p, {}});
  table_.assets = AssetMap{built.key, built.displacements, entries_};
  table_.script_hashes = hashes_;
  table_.page_hash_map = PageHashMap{built.key, built.page_displacements, pages_};
}

GeneratedAssetTable render_asset_table(const BuiltAssetTable& built) {
  GeneratedAssetTable out;
  std::string& s = out.source;
  std::vector<std::size_t> offsets;
  for (const BuiltAsset& e : built.entries) {
    offsets.push_back(out.blob.size());
    out.blob.insert(out.blob.end(), e.compressed.begin(), e.compressed.end());
  }

  s += "// Generated by asset_gen from the front end's build output. Do not edit.\n";
  s += "#include <string_view>\n\n#include \"config/asset_table.h\"\n\n";
  if (!out.blob.empty()) {
    s += "extern \"C\" const unsigned char talvenor_asset_blob[" + std::to_string(out.blob.size()) + "];\n\n";
  }
  s += "namespace talvenor {\nnamespace {\n\n";
  append_displacements(s, "kAssetDisplacements", built.displacements);
  if (!built.entries.empty()) {
    s += "constinit const AssetEntry kAssets[] = {\n";
    for (std::size_t i = 0; i < built.entries.size(); ++i) {
      s += "    {";
      append_literal(s, built.entries[i].path);
      s += ", talvenor_asset_blob + " + std::to_string(offsets[i]) + ", " +
           std::to_string(built.entries[i].compressed.size()) + "},\n";
    }
    s += "};\n";
  }
  if (!built.script_hashes.empty()) {
    s += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : built.script_hashes) {
      s += "    ";
      append_literal(s, h);
      s += ",\n";
    }
    s += "};\n";
  }
  append_displacements(s, "kPageDisplacements", built.page_displacements);
  if (!built.pages.empty()) {
    s += "constexpr PageHashEntry kPages[] = {\n";
    for (const std::string& p : built.pages) {
      s += "    {";
      append_literal(s, p);
      s += ", {}},\n";
    }
    s += "};\n";
  }
  const std::string key = std::to_string(built.key) + "ull";
  s += "\nconstinit const AssetTable kTable{\n";
  s += "    AssetMap{" + key + ", " + span_of(built.displacements.empty(), "kAssetDisplacements") + ", " +
       span_of(built.entries.empty(), "kAssets") + "},\n";
  s += "    " + span_of(built.script_hashes.empty(), "kScriptHashes") + ",\n";
  s += "    PageHashMap{" + key + ", " + span_of(built.page_displacements.empty(), "kPageDisplacements") + ", " +
       span_of(built.pages.empty(), "kPages") + "},\n";
  s += "};\n\n}  // namespace\n\n";
  s += "const AssetTable& embedded_asset_table() { return kTable; }\n\n}  // namespace talvenor\n";
  return out;
}

}  // namespace talvenor
