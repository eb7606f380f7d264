#pragma once
#include <chrono>
#include <memory>

#include "lib/result.h"
#include "platform/keyboard.h"

namespace talvenor {

struct XTestKeyboardOptions {
  // How long clients get to re-read the keymap after spare keycodes are re-bound, before keys on them are
  // sent and before they are bound again.
  std::chrono::milliseconds settle{20};
};

// The keyboard synthesizer on XTest, on an X connection of its own.
Result<std::unique_ptr<KeyboardSynth>> create_xtest_keyboard(XTestKeyboardOptions options = {});

}  // namespace talvenor
