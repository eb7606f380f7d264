#pragma once
// Lenient readers of one field of a JSON object: a missing field, a field of another type and a value
// that is not an object all read as "not there".
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talvenor {

inline std::optional<std::string> string_field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True only for a field holding the boolean true.
inline bool true_field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace talvenor
