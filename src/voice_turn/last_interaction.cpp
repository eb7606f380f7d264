/*
 * Keeps one process-wide record behind a mutex; readers get a copy, so they need no lock to use
 * it.
 */
#include "voice_turn/last_interaction.h"

#include <mutex>

namespace talvenor {
namespace {
std::mutex g_mu;
LastInteraction g_last;
}  // namespace

void store_last_interaction(LastInteractionKind kind, std::string_view text) {
  std::lock_guard lock(g_mu);
  g_last.kind = kind;
  g_last.text = std::string(text);
}

LastInteraction last_interaction() {
  std::lock_guard lock(g_mu);
  return g_last;
}

void forget_last_interaction() {
  std::lock_guard lock(g_mu);
  // The kind keeps its value; only the text is cleared.
  g_last.text.reset();
}

}  // namespace talvenor
