/*
 * Serves front-end files by path from a compressed, read-only table. perfect_hash_index turns a
 * path into one candidate slot, and the map's find then compares the path stored there, since an
 * unknown path also lands on some slot. lookup hands out the compressed bytes, read passes them on
 * to brotli_decompress, and page_hashes queries the second map in the same way. mime_type_for
 * works from the path alone.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "config/siphash.h"

namespace talvenor {

std::size_t perfect_hash_index(std::uint64_t key, std::span<const Displacement> displacements,
                               std::size_t entry_count, std::string_view path) noexcept {
  const SipHash128 h = siphash13_128(0, key, path.data(), path.size());
  // This split of the hash and the formula below must match hash_path and place_paths in the table
  // builder; otherwise stored paths would be sought in the wrong slots.
  const auto g = static_cast<std::uint32_t>(h.h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h.h1);
  const auto f2 = static_cast<std::uint32_t>(h.h2);
  const Displacement& d = displacements[g % displacements.size()];
  // With d1 = 2, d2 = 3, f1 = 10 and f2 = 4 this gives 3 + 20 + 4 = 27, which is slot 2 of 5.
  const std::uint32_t mixed = d.d2 + f1 * d.d1 + f2;  // wraps modulo 2^32
  return mixed % entry_count;
}

std::optional<std::span<const unsigned char>> AssetTable::lookup(std::string_view path) const noexcept {
  const AssetEntry* e = assets.find(path);
  if (e == nullptr) return std::nullopt;
  return std::span<const unsigned char>(e->data, e->size);
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  auto data = lookup(path);
  if (!data) return std::nullopt;
  return brotli_decompress(*data);
}

std::span<const std::string_view> AssetTable::page_hashes(std::string_view page) const noexcept {
  const PageHashEntry* e = page_hash_map.find(page);
  return e != nullptr ? e->hashes : std::span<const std::string_view>{};
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  struct Free {
    void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> state{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
  if (!state) return std::nullopt;

  std::string out;
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is taken before the result is examined, because the call that reports success can
    // also deliver the last bytes.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      return out;
    }
    // The next round reuses the chunk, while next_in and avail_in carry on where the decoder
    // stopped.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ends early
  }
}

std::string_view mime_type_for(std::string_view path) noexcept {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},          {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},         {"wav", "audio/wav"},         {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  };
  const std::size_t slash = path.rfind('/');
  // Only the last path segment counts, so the dot in "/v1.2/readme" is not taken for an extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  for (const Type& t : kTypes) {
    // Only the path's letters are lowered, so the extensions in kTypes must be written in lower
    // case.
    if (t.ext.size() == ext.size() &&
        std::equal(ext.begin(), ext.end(), t.ext.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
        })) {
      return t.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace talvenor
