#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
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

// Reads a command's arguments and injected state objects in the handler's order. Each reader returns
// false on the first failure and records the rejection text; callers chain them with `||` / `&&` so
// that later arguments are not read once one has failed.
class Invocation {
 public:
  explicit Invocation(CommandCall call) : call_(std::move(call)) {}

  const std::string& name() const { return call_.name; }
  AppHandle& app() { return *call_.app; }
  const std::string& window_label() const { return call_.window_label; }
  Window* window() { return call_.app ? call_.app->window(call_.window_label) : nullptr; }

  bool text(std::string_view key, std::string& out);
  bool opt_text(std::string_view key, std::optional<std::string>& out);
  bool boolean(std::string_view key, bool& out);
  bool opt_boolean(std::string_view key, std::optional<bool>& out);
  bool u64(std::string_view key, std::uint64_t& out);
  bool opt_u64(std::string_view key, std::optional<std::uint64_t>& out);
  bool f64(std::string_view key, double& out);
  bool opt_f64(std::string_view key, std::optional<double>& out);
  bool value(std::string_view key, json& out);  // any JSON value, null included
  bool opt_value(std::string_view key, std::optional<json>& out);
  // Custom reader: `convert` turns the present JSON value into T or a failure text.
  template <class T, class F>
  bool custom(std::string_view key, T& out, F&& convert) {
    const json* v = nullptr;
    if (!find_required(key, v)) return false;
    Result<T> r = convert(*v);
    if (!r.ok()) return fail_arg(key, r.error());
    out = std::move(r.value());
    return true;
  }

  template <class T>
  bool state(std::string_view key, std::shared_ptr<T>& out) {
    if (call_.app) out = call_.app->states().template try_get<T>();
    if (!out) {
      failure_ = fmt::format("state `{}` of command `{}` must be registered before the command is used", key,
                             call_.name);
      return false;
    }
    return true;
  }

  // The rejection text of the first failure.
  Reply failure() const { return Reply::failure(failure_); }
  const std::string& failure_text() const { return failure_; }

  // Takes the responder out, for a handler that answers later (then return Reply::deferred()).
  Responder take_responder() { return std::move(call_.respond); }
  // Answers now (used by the dispatcher).
  void answer(Reply r);

 private:
  bool find_required(std::string_view key, const json*& out);
  bool find_optional(std::string_view key, const json*& out);  // null/absent -> out = nullptr
  bool fail_arg(std::string_view key, std::string_view why);

  CommandCall call_;
  std::string failure_;
};

// Serde-like descriptions of a JSON value's type, used in conversion failures.
std::string describe_json_value(const json& v);

}  // namespace talvenor
