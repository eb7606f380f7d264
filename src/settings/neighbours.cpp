/*
 * Keeps one replaceable callback per neighbour in a mutex-guarded table indexed by the enum value,
 * so that settings code can trigger resets elsewhere by name alone.
 */
#include "settings/neighbours.h"

#include <array>
#include <mutex>

#include "capture/voice_activity.h"
#include "text/dictation_format.h"
#include "voice_turn/last_interaction.h"
#include "voice_turn/scratchpad_cache.h"

namespace talvenor {
namespace {
std::mutex g_mu;
std::array<NeighbourOp, static_cast<std::size_t>(Neighbour::kCount)> g_ops;
}  // namespace

void install_neighbour(Neighbour which, NeighbourOp op) {
  std::lock_guard lock(g_mu);
  g_ops[static_cast<std::size_t>(which)] = std::move(op);
}

void call_neighbour(Neighbour which, AppHandle& app) {
  NeighbourOp op;
  {
    // The operation is copied under the lock and run after it is released, so one that installs or
    // calls another neighbour does not deadlock on this non-recursive mutex.
    std::lock_guard lock(g_mu);
    op = g_ops[static_cast<std::size_t>(which)];
  }
  if (op) op(app);
}

void install_default_neighbours() {
  install_neighbour(Neighbour::AbortVoiceActivity, [](AppHandle& app) { abort_voice_activity(app); });
  install_neighbour(Neighbour::ForgetVoiceTurnMemories, [](AppHandle&) {
    forget_last_interaction();
    forget_scratchpad_voice_cache();
    reset_typed_text();
  });
}

void reset_neighbours() {
  std::lock_guard lock(g_mu);
  for (auto& op : g_ops) op = nullptr;
}

}  // namespace talvenor
