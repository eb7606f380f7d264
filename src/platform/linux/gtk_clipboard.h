#pragma once
#include <chrono>
#include <memory>

#include "platform/clipboard.h"

namespace talvenor {

struct GtkClipboardOptions {
  // How long a call from another thread waits for the main loop (and the clipboard's owner) to answer.
  std::chrono::milliseconds wait{1500};
};

// The CLIPBOARD selection through GTK. GTK calls run on the thread that runs the default main context (the
// main loop); calls from other threads are handed to it and waited for, bounded. What we put on the
// clipboard is served by the main loop for as long as it runs.
std::shared_ptr<Clipboard> make_gtk_clipboard(GtkClipboardOptions options = {});

}  // namespace talvenor
