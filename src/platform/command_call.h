#pragma once
// One call of a named command from a page and its answer, as the shell hands them to the dispatcher.
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "platform/app.h"

namespace talvenor {

using json = nlohmann::json;

// The answer to one invocation: a JSON value (the page's promise resolves with it) or an error text
// (the promise is rejected with it). `deferred` means the handler keeps the responder and answers later;
// `none` means the call is never answered (the process restarts).
struct Reply {
  enum class Kind { Value, Failure, Deferred, Never };
  Kind kind = Kind::Value;
  json value;
  std::string error;

  static Reply null() { return Reply{Kind::Value, nullptr, {}}; }
  static Reply of(json v) { return Reply{Kind::Value, std::move(v), {}}; }
  static Reply failure(std::string text) { return Reply{Kind::Failure, nullptr, std::move(text)}; }
  static Reply deferred() { return Reply{Kind::Deferred, nullptr, {}}; }
  static Reply none() { return Reply{Kind::Never, nullptr, {}}; }

  // Maps a body's outcome: a value -> that value, a failure -> its text.
  template <class T>
  static Reply from(Result<T> r) {
    if (!r.ok()) return failure(r.error());
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return r.value() ? of(*r.value()) : null();
    } else {
      return of(json(std::move(r.value())));
    }
  }
  static Reply from(Result<void> r) { return r.ok() ? null() : failure(r.error()); }
};

// Answers a pending invocation exactly once. Thread-safe: it may be called from any thread.
using Responder = std::function<void(Reply)>;

// One invocation of a named command from a page, as the shell hands it over.
struct CommandCall {
  std::string name;
  json args = json::object();  // normally an object keyed by argument name
  bool bytes_payload = false;  // the page sent a raw byte body instead of JSON
  AppHandle* app = nullptr;
  std::string window_label;    // the calling window
  Responder respond;
};

}  // namespace talvenor
