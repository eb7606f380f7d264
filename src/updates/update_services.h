#pragma once
#include "platform/updater.h"

namespace talvenor {
struct SetupSteps;
// Fills the update steps of the setup hook, the voice turn's connectivity check and the pipeline's
// neighbours (the platform's updater; none: every install fails with a clear message).
void install_update_services(SetupSteps& steps, UpdaterFactory updater, UpdaterEndpointCheck endpoints = {});
}  // namespace talvenor
