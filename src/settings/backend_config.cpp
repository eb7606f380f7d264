#include "settings/backend_config.h"

#include <cstdlib>
#include <optional>

#include "config/build_info.h"

namespace talvenor {
namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> first_set(std::initializer_list<const char*> names, const char* built_in) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) {
      std::string t = trim(v);
      if (!t.empty()) return t;
    }
  }
  std::string t = trim(built_in ? built_in : "");
  if (!t.empty()) return t;
  return std::nullopt;
}

}  // namespace

Result<BackendConfig> backend_config() {
  auto url = first_set({"SUPABASE_URL", "VITE_SUPABASE_URL"}, build::kBackendUrl);
  if (!url) return fail("Missing SUPABASE_URL");
  auto key = first_set({"SUPABASE_ANON_KEY", "VITE_SUPABASE_ANON_KEY"}, build::kBackendAnonKey);
  if (!key) return fail("Missing SUPABASE_ANON_KEY");
  while (!url->empty() && url->back() == '/') url->pop_back();
  return BackendConfig{std::move(*url), std::move(*key)};
}

}  // namespace talvenor
