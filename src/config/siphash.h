#pragma once
#include <cstddef>
#include <cstdint>

namespace talvenor {

// SipHash-1-3 with its 128-bit output. h1 is the low half (the first 8 output bytes, little-endian),
// h2 the high half (the last 8).
struct SipHash128 {
  std::uint64_t h1;
  std::uint64_t h2;
};

// Hashes `len` bytes under the key (k0, k1); the key bytes are k0 then k1, each little-endian.
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept;

}  // namespace talvenor
