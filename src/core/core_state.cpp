/*
 * Writes the digits by hand because std::to_string has no overload for the 128-bit nanosecond
 * count; a time at or before the epoch gives "inst-0".
 */
#include "core/core_state.h"

namespace talvenor {

std::string make_instance_id(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  unsigned __int128 ns = 0;
  if (since.count() > 0) {
    ns = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  }
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns != 0);
  return "inst-" + digits;
}

}  // namespace talvenor
