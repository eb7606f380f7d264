#pragma once
// Platform facility: what the focused element of the foreground application shows (its text, caret and
// selection), read through the desktop's accessibility service.
#include <memory>
#include <optional>
#include <string>

namespace talvenor {

// What to read besides the element's kind. Texts are read only when asked for.
struct FocusedQuery {
  bool before_caret = false;   // the text in front of the caret (at most kBeforeCaretWindow characters)
  bool selection = false;      // the text of the first selection
  bool whole_text = false;     // the element's whole text (its last kWholeTextWindow characters)
  bool whole_text_only_without_selection = false;  // with `whole_text`: only when the selection is blank
};

inline constexpr int kBeforeCaretWindow = 4096;
inline constexpr int kWholeTextWindow = 65536;

// The focused element, as far as it was read. Offsets are in characters (Unicode scalar values).
struct FocusedElement {
  std::string role;             // the accessibility role's name ("text", "entry", "password text", ...)
  bool has_text = false;        // it implements the text interface
  bool editable = false;        // it accepts typed text and is not read-only
  bool secret = false;          // a password field or marked secret by its application: never read
  int char_count = -1;          // characters in its text (-1: unknown)
  int caret = -1;               // caret offset (-1: none)
  std::optional<std::string> before_caret;  // the text in front of the caret, UTF-8
  bool before_caret_from_start = false;     // `before_caret` starts at the start of the text
  std::optional<std::string> selection;     // the first selection's text (none: nothing selected)
  std::optional<std::string> whole_text;    // the whole text, or its tail
  bool whole_text_truncated = false;        // `whole_text` is only the tail of the text
};

// Callable from any thread; every call is bounded in time (the implementation gives up after its own
// limit and answers none). A secret element is answered with its kind only, never with text.
struct AccessibilitySource {
  virtual ~AccessibilitySource() = default;
  // The focused element of the foreground application; none when there is none or it cannot be read.
  virtual std::optional<FocusedElement> focused_element(const FocusedQuery& query) = 0;
};

// Wiring: the program installs the real source at start-up, tests install fakes.
void install_accessibility_source(std::shared_ptr<AccessibilitySource> source);
// The installed source, or null.
std::shared_ptr<AccessibilitySource> installed_accessibility_source();

}  // namespace talvenor
