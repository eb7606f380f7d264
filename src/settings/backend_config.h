#pragma once
// The cloud backend's base address and public key: environment first, then the built-in values.
#include <optional>
#include <string>

#include "lib/result.h"

namespace talvenor {

struct BackendConfig {
  std::string base_url;  // no trailing "/"
  std::string anon_key;
};

// The built-in pair (build settings); tests may replace it.
struct BuiltinBackend {
  std::string base_url;
  std::string anon_key;
};
BuiltinBackend& builtin_backend();

std::optional<std::string> backend_url_from_env();
std::optional<std::string> backend_base_url();
Result<BackendConfig> backend_config();

// The realtime speech API's base address: `TALVENOR_REALTIME_URL` (trimmed, trailing "/" removed), else
// the API's public host "wss://api.openai.com".
std::string realtime_base_url();

}  // namespace talvenor
