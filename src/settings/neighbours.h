#pragma once
// Calls from the settings subsystem into subsystems that own the state being reset. Each subsystem
// installs its operation once at start-up (before the shell runs); a step without an installed operation
// does nothing. The operations must not fail and must not call back into the settings locks.
#include <functional>

namespace talvenor {

struct AppHandle;

enum class Neighbour {
  // The account-change resets, in the order `update_active_user` runs them.
  AbortVoiceActivity,           // capture: end the recording / processing of the current turn
  ClearEphemeralKeyPools,       // AI session: empty both realtime key pools (also used by saves and pushes)
  CancelVoiceRequestForAccount, // AI session: fail a pending voice request, clear per-account voice state
  CancelPendingAssistantTyping, // capture: drop an assistant reply waiting to be typed
  ForgetVoiceTurnMemories,      // voice turn: last interaction, repeat guard, scratchpad cache, typed buffer
  // Not part of the account-change sequence.
  ClearTurnHistory,             // AI session: empty the conversation context
  kCount
};

using NeighbourOp = std::function<void(AppHandle&)>;

// Installs (or, with an empty function, removes) the operation of one neighbour.
void install_neighbour(Neighbour which, NeighbourOp op);
// Runs the installed operation; nothing when none is installed.
void call_neighbour(Neighbour which, AppHandle& app);
// Removes every installed operation (tests).
void reset_neighbours();

}  // namespace talvenor
