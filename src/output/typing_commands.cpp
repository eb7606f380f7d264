// Commands of typing and the clipboard.
#include <span>

#include "commands/dispatcher.h"
#include "output/clipboard_text.h"

namespace talvenor {
namespace {

// The two failures reach the caller differently: a text argument that in.text refuses is answered
// with in.failure(), a refused clipboard write with a fixed message. Success carries no value.
Reply write_clipboard_text(Invocation& in) {
  std::string text;
  if (!in.text("text", text)) return in.failure();
  if (!set_clipboard_text(text)) return Reply::failure("clipboard write failed");
  return Reply::null();
}

const CommandEntry kTypingCommands[] = {
    {"write_clipboard_text", CommandKind::Sync, write_clipboard_text},
};

}  // namespace

std::span<const CommandEntry> typing_commands() { return kTypingCommands; }

}  // namespace talvenor
