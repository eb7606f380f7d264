#pragma once
// One update run from the first connectivity check to the restart into the new version, and the
// backend's update check.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "platform/updater.h"
#include "updates/update_state.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;

struct UpdateCheckOutcome {
  enum class Kind { Available, NoUpdate, CheckFailed } kind = Kind::NoUpdate;
  json manifest;        // Available
  std::string message;  // CheckFailed
};
// POST check_app_update to the backend with the client version; no logging.
UpdateCheckOutcome call_check_app_update(const std::string& client_version);
// {status: busy | skipped_offline | none | available (version) | error (message)}; changes nothing.
json check_for_update_silent(AppHandle& app);

// What the pipeline uses of its neighbours; the program installs the real ones, tests fakes.
struct UpdatePipelinePorts {
  UpdaterEndpointCheck set_endpoints;  // none: every address is taken
  UpdaterFactory make_updater;
  // Ends the process and starts the installed program in its place (does not come back in the program).
  std::function<void(AppHandle&)> restart;
};
void install_update_pipeline_ports(UpdatePipelinePorts ports);

// The progress figures of one received piece; none when an abort was asked for (nothing is counted).
struct ProgressFigures {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  double percent = 0;
  std::optional<std::uint64_t> eta_secs;
};
ProgressFigures progress_figures(std::uint64_t downloaded, std::optional<std::uint64_t> total, double elapsed_secs);
// The "startup-update-progress" record, its members in their fixed order.
nlohmann::ordered_json update_progress_json(const ProgressFigures& f, const std::string& version);

// Blocking. {status...}; none once the installed program is taking over the process (there is nobody left
// to answer); or an error text (never on this platform: the state's lock cannot be poisoned).
Result<std::optional<json>> run_update_pipeline(AppHandle& app, StartupUpdateState& state);
std::optional<json> run_scheduled_update(AppHandle& app, StartupUpdateState& state);

}  // namespace talvenor
