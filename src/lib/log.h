#pragma once
#include <string>
#include <string_view>

namespace talvenor {
// One plain line on standard error (log lines) or standard output (start-up lines), written in one call
// so lines of different threads never interleave.
void log_err(std::string_view line);
void log_out(std::string_view line);
// Text from outside (a page's messages) made safe to write to a terminal: control characters (C0 other than
// tab and line feed, DEL, and C1 in UTF-8) are dropped, so that no escape sequence reaches the terminal.
std::string terminal_safe(std::string_view text);
}  // namespace talvenor
