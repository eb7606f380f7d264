#pragma once
#include <string_view>

namespace talvenor {
// One plain line on standard error (log lines) or standard output (start-up lines), written in one call
// so lines of different threads never interleave.
void log_err(std::string_view line);
void log_out(std::string_view line);
}  // namespace talvenor
