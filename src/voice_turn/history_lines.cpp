/*
 * Formats values for one-line history entries, as JSON text for structured records and as escaped
 * plain text for single values.
 */
#include "voice_turn/history_lines.h"

namespace talvenor {

std::string history_record(const nlohmann::ordered_json& record) {
  // With replace, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string history_plain(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace talvenor
