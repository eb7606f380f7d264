#pragma once
// Global shortcuts and the physical key state on X11.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/global_shortcuts.h"

namespace talvenor {

// Key grabs on the root window through a connection and a listener thread of its own; handlers are
// posted with `post`. Without a display every registration fails with a clear text.
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(MainThreadPoster post);

// The key state through XQueryKeymap on a connection of its own; every key reads as up without a display.
// Reads between two key events answer from the last query (see the implementation).
std::shared_ptr<KeyStateSource> make_x11_key_state();

// How many times `source` (made by `make_x11_key_state`) has asked the server; 0 for any other source.
std::uint64_t x11_key_state_server_queries(KeyStateSource& source);

}  // namespace talvenor
