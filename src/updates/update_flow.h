#pragma once
// The shared state of the update flow: recording phases and outcomes, the replay for late pages, the
// update screen lock, the abort and the offline watchdog.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updates/update_state.h"

namespace talvenor {
struct AppHandle;

void set_update_phase(StartupUpdateState& state, const std::string& phase,
                      const std::optional<std::string>& version);
void record_startup_update_status(StartupUpdateState& state, const std::string& status,
                                  const std::optional<std::string>& message);
// Records the outcome, emits "startup-update-complete", hands the screen back and, for "error", drops the
// staged post-update record.
void complete_startup_update(AppHandle& app, StartupUpdateState& state, const std::string& status,
                             const std::optional<std::string>& message = std::nullopt);
void replay_startup_update_state(AppHandle& app, StartupUpdateState& state);

// True while the update flow runs (the running flag of StartupUpdateState, read under its lock).
bool startup_update_busy(AppHandle& app);

// Registers the voice hotkeys again and emits "update-flow-active" {active: false}.
void restore_hotkeys_after_update(AppHandle& app);

// The front end's update screen lock.
void begin_update_ui_lock(AppHandle& app);
void end_update_ui_lock(AppHandle& app);

// The install and the abort of one run exclude each other: whichever claims the run first goes on, the
// other steps back. A new run opens the claim again.
void open_update_claim();
// False when an abort was asked for or has claimed the run; true when the install has it (also when it
// had it already). Called just before the new program replaces the running one.
bool claim_update_install();
bool update_install_claimed();
// An abort has claimed the run, or was asked for and the install has not claimed it (the abort is on its
// way): the run must stop and leave the outcome to the abort.
bool update_run_aborted();

// Aborts the update once per process: removes its traces, records "aborted", tells the windows and the
// user, and ends the program with code 0 a little later. Blocking (it waits before the exit).
void abort_startup_update(AppHandle& app, const std::string& reason);
// The main window was closed during an update.
void abort_update_on_close(AppHandle& app);
// Blocking: probes every interval while the update is active; aborts after the offline limit in a row
// or on an abort request. A watch started with a generation ends, touching nothing, once that generation
// is over (the download it watched has returned).
void update_offline_watchdog(AppHandle& app, std::optional<std::uint64_t> generation = std::nullopt);
// Starts a new watch generation and returns it; ending it lets that watch's watchdog stop on its own.
std::uint64_t begin_update_watch();
void end_update_watch();

}  // namespace talvenor
