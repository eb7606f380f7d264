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
#include "platform/command_call.h"

namespace talvenor {

using json = nlohmann::json;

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
