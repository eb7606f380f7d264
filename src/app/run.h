#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "core/core_state.h"
#include "lib/state_registry.h"
#include "platform/global_shortcuts.h"
#include "platform/shell.h"
#include "platform/updater.h"

namespace talvenor {

struct AssetTable;

// The microphone worker: reads device requests from the channel until it closes.
using MicWorker = std::function<void(std::shared_ptr<MicDeviceChannel>, std::shared_ptr<MicStreamState>,
                                     std::shared_ptr<AudioState>, std::shared_ptr<AppHandleSlot>)>;

// What the program plugs into `run`: the shell, the real microphone worker and the embedded assets.
struct Platform {
  ShellRunner shell = nullptr;
  MicWorker mic_worker;
  const AssetTable* assets = nullptr;
  // The desktop's global shortcuts (handlers posted with the given poster) and physical key state.
  std::function<std::shared_ptr<GlobalShortcuts>(MainThreadPoster)> shortcuts;
  std::function<std::shared_ptr<KeyStateSource>()> key_state;
  // The program's self-updater (none: updates are not installed).
  UpdaterFactory updater;
  UpdaterEndpointCheck updater_endpoints;
};

// The state objects `run` creates before the shell exists.
struct SharedStates {
  std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
  std::shared_ptr<AppHandleSlot> app_slot = std::make_shared<AppHandleSlot>();
  std::shared_ptr<HotkeyState> hotkey = std::make_shared<HotkeyState>();
  std::shared_ptr<MicSelection> mic_selection = std::make_shared<MicSelection>();
  std::shared_ptr<MicStreamState> mic_stream = std::make_shared<MicStreamState>();
  std::shared_ptr<MicDeviceChannel> mic_channel = std::make_shared<MicDeviceChannel>();
};

// The activation chord at start: Ctrl+Space.
HotkeyChord default_activation_chord();

// Registers the seventeen managed state objects in their fixed order.
void register_managed_states(StateRegistry& registry, const SharedStates& shared, std::string instance_id);

// The process entry: start-up sequence, event loop, exit. Returns the process's exit code.
int run(const Platform& platform, int argc, char** argv);

}  // namespace talvenor
