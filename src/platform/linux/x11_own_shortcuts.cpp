/*
 * Counts the holds on each pair of keycode and modifier mask under one mutex, so a chord stays
 * noted until its last hold ends.
 */
#include "platform/linux/x11_own_shortcuts.h"

#include <map>
#include <mutex>
#include <utility>

namespace talvenor {
namespace {
std::mutex g_mu;
std::map<std::pair<unsigned, unsigned>, int>& held_keys() {
  static auto* keys = new std::map<std::pair<unsigned, unsigned>, int>;  // used by threads until the end
  return *keys;
}
}  // namespace

void note_own_shortcut(unsigned keycode, unsigned mask, bool held) {
  std::lock_guard lock(g_mu);
  auto& keys = held_keys();
  const auto key = std::make_pair(keycode, mask);
  // Two holds and one release leave 1 and keep the entry; a release without an entry does nothing.
  if (held) {
    ++keys[key];
  } else if (auto it = keys.find(key); it != keys.end() && --it->second <= 0) {
    keys.erase(it);
  }
}

bool own_shortcut_holds(unsigned keycode, unsigned mask) {
  std::lock_guard lock(g_mu);
  return held_keys().count({keycode, mask}) > 0;
}

}  // namespace talvenor
