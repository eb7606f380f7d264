/*
 * Writes whole lines straight to the descriptors with no stdio buffer, and strips control
 * characters on request; log_err and log_out do not call terminal_safe themselves.
 */
#include "lib/log.h"

#include <unistd.h>

#include <string>

namespace talvenor {
namespace {
void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A short write continues after the bytes already taken; an error or a zero count drops the
    // rest of the line.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Just the control byte goes: ESC followed by [31m leaves the plain text [31m.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) continue;
    // U+0080..U+009F (C1 controls, CSI among them) are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void log_err(std::string_view line) { write_line(2, line); }
void log_out(std::string_view line) { write_line(1, line); }
}  // namespace talvenor
