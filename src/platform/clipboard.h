#pragma once
// Platform facility: the desktop clipboard's text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor {

// Callable from any thread; every call is bounded in time.
struct Clipboard {
  virtual ~Clipboard() = default;
  // The clipboard's text (UTF-8), or none when it holds no text or cannot be read.
  virtual std::optional<std::string> read_text() = 0;
  // Puts the text on the clipboard; false when that failed.
  virtual bool set_text(std::string_view utf8) = 0;
  // True when the clipboard holds something but no text (an image, files): putting text there would lose it.
  virtual bool holds_non_text() { return false; }
  // The PRIMARY selection's text (the text selected right now), only when the process `owner_pid` owns it;
  // none otherwise or where the desktop has no such selection.
  virtual std::optional<std::string> read_primary_text(long owner_pid) { return std::nullopt; }
};

// Wiring: the program installs the real clipboard at start-up, tests install fakes.
void install_clipboard(std::shared_ptr<Clipboard> clipboard);
// The installed clipboard, or null.
std::shared_ptr<Clipboard> installed_clipboard();

}  // namespace talvenor
