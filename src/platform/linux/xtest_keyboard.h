#pragma once
#include <chrono>
#include <memory>

#include "lib/result.h"
#include "platform/keyboard.h"

namespace talvenor {

struct XTestKeyboardOptions {
  // A client reads the keys waiting in its queue with the keymap it fetches when it gets to them, so a spare
  // keycode is bound to another character (or emptied) only once the focused client has read every key sent
  // on it. A client that answers the window manager's ping (_NET_WM_PING) handles its events in order, so
  // its answer says so; it gets at most this long to answer.
  std::chrono::milliseconds ping_wait{2000};
  // For a client that does not answer pings, time stands in. How long clients get to re-read the keymap
  // after spare keycodes are bound, before keys on them are sent.
  std::chrono::milliseconds settle{20};
  // How long after its last use a spare keycode may be bound to another character.
  std::chrono::milliseconds rebind_after{60};
  // How long after their last use the spare keycodes are emptied again at the end of a typing run.
  std::chrono::milliseconds restore_after{100};
  // How long a typing run waits before its first key for keys other than modifiers to come up. A global
  // shortcut's key that is still down holds the shortcut's grab of the keyboard, and keys sent during the
  // grab go to the grab's owner, not to the focused window: a chord counts as released when its modifier
  // comes up, so a reply can be ready while the chord's own key is still down. A key held longer than this
  // (a stuck key) does not stop typing.
  std::chrono::milliseconds keys_up_wait{4000};
  // How often the key state is read meanwhile.
  std::chrono::milliseconds keys_up_poll{5};
};

// The keyboard synthesizer on XTest, on an X connection of its own.
Result<std::unique_ptr<KeyboardSynth>> create_xtest_keyboard(XTestKeyboardOptions options = {});

}  // namespace talvenor
