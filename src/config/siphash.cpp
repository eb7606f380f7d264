/*
 * Computes SipHash-1-3 with a 128-bit result through OpenSSL's MAC interface. The key words are
 * laid out as bytes, the calling thread's context is re-initialised, and the output is read back
 * as two words. A failing OpenSSL step ends the process, so callers have no error value to check.
 */
#include "config/siphash.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace talvenor {
namespace {

[[noreturn]] void fail(const char* what) noexcept {
  char detail[256] = "no detail";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, detail, sizeof detail);
  std::fprintf(stderr, "[assets] SipHash from OpenSSL is unavailable (%s: %s)\n", what, detail);
  std::abort();
}

// The MAC is fetched once for the process; each thread keeps one context and re-initialises it per hash,
// so a hash allocates nothing after a thread's first call.
EVP_MAC* siphash_mac() noexcept {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) fail("fetch");
  return mac;
}

// Lets the thread_local unique_ptr free its context when the thread ends.
struct ContextFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC_CTX* thread_context() noexcept {
  thread_local std::unique_ptr<EVP_MAC_CTX, ContextFree> ctx{EVP_MAC_CTX_new(siphash_mac())};
  if (!ctx) fail("context");
  return ctx.get();
}

void store_le(unsigned char* out, std::uint64_t v) noexcept {
  // Shifting instead of copying memory fixes the byte order on every CPU: 0x0102 is stored as 02
  // 01 and six zero bytes. load_le reverses this by starting at the last byte.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t load_le(const unsigned char* in) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept {
  unsigned char key[16];
  store_le(key, k0);
  store_le(key + 8, k1);

  std::size_t size = 16;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  // The parameters hold pointers to the three locals above, which must stay alive until
  // EVP_MAC_init has read them. Without the round counts OpenSSL would compute SipHash-2-4.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };

  EVP_MAC_CTX* ctx = thread_context();
  unsigned char out[16];
  std::size_t out_len = 0;
  if (EVP_MAC_init(ctx, key, sizeof key, params) != 1) fail("init");
  // Empty input skips the update, so `data` may be null when `len` is 0.
  if (len > 0 && EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), len) != 1) fail("update");
  if (EVP_MAC_final(ctx, out, &out_len, sizeof out) != 1 || out_len != sizeof out) fail("final");
  return SipHash128{load_le(out), load_le(out + 8)};
}

}  // namespace talvenor
