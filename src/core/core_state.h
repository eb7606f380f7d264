#pragma once
// Shared state objects of the application core.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/channel.h"
#include "settings/app_state.h"

namespace talvenor {

struct AppHandle;

// The application handle, filled by the setup hook, for threads outside the event loop.
struct AppHandleSlot {
  mutable std::mutex mu;
  AppHandle* app = nullptr;
  AppHandle* get() const {
    std::lock_guard lock(mu);
    return app;
  }
  void set(AppHandle* a) {
    std::lock_guard lock(mu);
    app = a;
  }
};

// One interactive rectangle of the overlay page, CSS pixels.
struct OverlayHitRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const OverlayHitRect&) const = default;
};

struct OverlayHitRegions {
  mutable std::shared_mutex mu;
  std::vector<OverlayHitRect> rects;
  std::chrono::steady_clock::time_point last_update = std::chrono::steady_clock::now();
  // The list came from the page, which sends a new one on every change: it stays current, whatever its
  // age, until the page is gone (then the list is emptied and no longer held).
  bool held = false;
};

// The overlay's scale factor (under `mu`) and its native handles (opaque to this layer; single words
// read by the hit-test thread without the lock).
struct OverlayPollNative {
  mutable std::mutex mu;
  double scale = 1.0;
  std::atomic<void*> window{nullptr};
  std::atomic<void*> webview{nullptr};
};

// The selected input device id (none: the default).
struct MicSelection {
  mutable std::mutex mu;
  std::optional<std::string> device_id;
};
// Requests to the microphone worker: a device id to open, none to close the stream.
using MicDeviceRequest = std::optional<std::string>;
using MicDeviceChannel = Channel<MicDeviceRequest>;

// The per-process instance id: "inst-" and the Unix time in nanoseconds at start-up.
struct AppInstanceRuntime {
  mutable std::mutex mu;
  std::string instance_id;
};
std::string make_instance_id(std::chrono::system_clock::time_point now);

// Process-wide flags read across subsystems.
namespace flags {
inline std::atomic<bool> server_down{false};
inline std::atomic<bool> update_ui_locked{false};
inline std::atomic<bool> update_flow_active{false};   // the update-running flag
inline std::atomic<bool> update_abort_requested{false};  // an abort of the running update was asked for
inline std::atomic<bool> update_abort_started{false};    // an abort has begun; it runs once
inline std::atomic<std::uint8_t> tutorial_hotkey_slots{7};  // dictation 1, assistant 2, re-paste 4
inline std::atomic<bool> tutorial_hotkeys_locked{false};
inline std::atomic<std::uint64_t> request_purge_generation{0};
// Set while a recording runs (from its start until its release is accepted or its clip evaluated).
inline std::atomic<bool> recording_in_progress{false};
}  // namespace flags

}  // namespace talvenor
