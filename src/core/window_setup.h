#pragma once
#include "core/setup_steps.h"

namespace talvenor {
// Fills the start-up steps of the windows, tray and desktop identity: the notification identity, the
// deep-link registration, the tray (built hidden) and the main window's chrome.
void install_window_setup_steps(SetupSteps& steps);
}  // namespace talvenor
