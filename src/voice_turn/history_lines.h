#pragma once
// History log lines written by a voice turn. Values are escaped so every line stays one valid record.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor {

// Compact JSON text of an object whose members keep the order they were given in.
std::string history_record(const nlohmann::ordered_json& record);
// A plain value for an "ACTION: ..." line: carriage returns and line feeds written as \r and \n.
std::string history_plain(std::string_view value);

}  // namespace talvenor
