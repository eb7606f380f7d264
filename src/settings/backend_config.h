#pragma once
#include <string>

#include "lib/result.h"

namespace talvenor {

// The backend's base address (no trailing "/") and its public API key.
struct BackendConfig {
  std::string url;
  std::string anon_key;
};

// Reads the backend settings: SUPABASE_URL, then VITE_SUPABASE_URL, then the built-in address; the key
// likewise from SUPABASE_ANON_KEY, VITE_SUPABASE_ANON_KEY, then the built-in key. Blank values count as
// unset. Fails when either value is missing.
Result<BackendConfig> backend_config();

}  // namespace talvenor
