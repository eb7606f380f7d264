#pragma once
// Events whose payload is a record with its members in a fixed order (a `json` object sorts them). A shell
// that can keep the order implements `RecordEventSink`; with any other, the record goes out as a plain
// payload.
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace talvenor {

struct RecordEventSink {
  virtual ~RecordEventSink() = default;
  // As `AppHandle::emit`, the members reaching the pages in the order given. Any thread.
  virtual void emit_record(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

inline void emit_record(AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  if (auto* sink = dynamic_cast<RecordEventSink*>(&app)) sink->emit_record(event, payload);
  else app.emit(event, json(payload));
}

}  // namespace talvenor
