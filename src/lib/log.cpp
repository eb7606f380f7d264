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
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace
void log_err(std::string_view line) { write_line(2, line); }
void log_out(std::string_view line) { write_line(1, line); }
}  // namespace talvenor
