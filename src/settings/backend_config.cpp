/*
 * Resolves the backend address, its public key and the realtime address from the environment,
 * trying one source after another. Backend values fall back to the built-in pair, the realtime
 * address to a fixed host.
 */
#include "settings/backend_config.h"

#include <cstdlib>

#include "config/build_info.h"
#include "settings/text_util.h"

namespace talvenor {
namespace {

std::optional<std::string> read_var(const char* name) {
  const char* v = std::getenv(name);
  // Unset, blank and non-UTF-8 values all count as absent, so the next source is tried.
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::string t = trimmed(v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

BuiltinBackend& builtin_backend() {
  // Returned by reference and shared by the whole process, so a replacement affects later lookups.
  static BuiltinBackend b{build::kBackendUrl, build::kBackendAnonKey};
  return b;
}

std::optional<std::string> backend_url_from_env() {
  if (auto v = read_var("SUPABASE_URL")) return v;
  if (auto v = read_var("VITE_SUPABASE_URL")) return v;
  std::string builtin = trimmed(builtin_backend().base_url);
  if (builtin.empty()) return std::nullopt;
  return builtin;
}

std::optional<std::string> backend_base_url() {
  auto url = backend_url_from_env();
  if (!url) return std::nullopt;
  return strip_trailing_slashes(*url);
}

Result<BackendConfig> backend_config() {
  auto url = backend_url_from_env();
  if (!url) return fail("SUPABASE_URL not configured");
  // Looked up independently of the address, so an address from the environment can be paired with
  // the built-in key.
  auto key = read_var("SUPABASE_ANON_KEY");
  if (!key) key = read_var("VITE_SUPABASE_ANON_KEY");
  if (!key) {
    std::string builtin = trimmed(builtin_backend().anon_key);
    if (builtin.empty()) return fail("SUPABASE_ANON_KEY not configured");
    key = builtin;
  }
  return BackendConfig{strip_trailing_slashes(*url), *key};
}

std::string realtime_base_url() {
  if (auto v = read_var("TALVENOR_REALTIME_URL")) return strip_trailing_slashes(*v);
  return "wss://api.openai.com";
}

}  // namespace talvenor
