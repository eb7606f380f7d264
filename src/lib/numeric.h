#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace talvenor {

// Rounds half away from zero and saturates at the 32-bit bounds; NaN gives 0.
inline std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace talvenor
