/*
 * Reads typed arguments out of a command call and sends its reply. A typed reader first locates
 * the key with find_required or find_optional, then runs a converter that checks the JSON type.
 * Either step can fail, which stores the rejection text through fail_arg and returns false. The
 * handler can then send that text back through failure().
 */
#include "commands/command.h"

#include <cmath>
#include <limits>

namespace talvenor {

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump() keeps the JSON quotes and escapes, so the text hi is described as string "hi".
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}
}  // namespace

// Returns false so that readers can record the failure and leave in one statement. A later failure
// would overwrite the text, which is why callers stop at the first one.
bool Invocation::fail_arg(std::string_view key, std::string_view why) {
  failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, why);
  return false;
}

// On success out points into call_.args, so it holds only while this Invocation and its arguments
// stay unchanged. A present null counts as found; the typed converters then reject it, while
// value() accepts it.
bool Invocation::find_required(std::string_view key, const json*& out) {
  if (call_.bytes_payload) {
    return fail_arg(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     call_.name, key));
  }
  // Arguments that are not an object are reported as a missing key.
  if (call_.args.is_object()) {
    auto it = call_.args.find(key);
    if (it != call_.args.end()) {
      out = &*it;
      return true;
    }
  }
  return fail_arg(key, fmt::format("command {} missing required key {}", call_.name, key));
}

bool Invocation::find_optional(std::string_view key, const json*& out) {
  if (call_.bytes_payload) {
    return fail_arg(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     call_.name, key));
  }
  // Cleared before the search, so the caller can tell success without a value from a found one.
  // Null and absent keys both end here as nullptr.
  out = nullptr;
  if (call_.args.is_object()) {
    auto it = call_.args.find(key);
    if (it != call_.args.end() && !it->is_null()) out = &*it;
  }
  return true;
}

namespace {
Result<std::string> to_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<bool> to_bool(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
// No coercion takes place: 5 is accepted, but 5.0 and "5" fail as invalid types.
Result<std::uint64_t> to_u64(const json& v) {
  // Tested first because is_number_integer() is also true for unsigned values, and those above the
  // signed range must not pass through int64.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // A negative number has the right type but the wrong range, hence the different wording: -3
    // gives "invalid value: integer `-3`, expected u64".
    if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", i));
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type(v, "u64"));
}
// Integers are accepted too and converted to double, so magnitudes above 2^53 may be rounded.
Result<double> to_f64(const json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}
}  // namespace

// Expands to a whole reader body and relies on the parameters being named key and out. out is
// assigned only after the conversion succeeds, so a failed read leaves the caller's value as it
// was.
#define TALVENOR_REQUIRED(conv)                     \
  const json* v = nullptr;                          \
  if (!find_required(key, v)) return false;         \
  auto r = conv(*v);                                \
  if (!r.ok()) return fail_arg(key, r.error());     \
  out = std::move(r.value());                       \
  return true;

// Differs from the required form only when there is no value: out is reset and the read succeeds.
// A present value of the wrong type still fails.
#define TALVENOR_OPTIONAL(conv)                     \
  const json* v = nullptr;                          \
  if (!find_optional(key, v)) return false;         \
  if (!v) {                                         \
    out.reset();                                    \
    return true;                                    \
  }                                                 \
  auto r = conv(*v);                                \
  if (!r.ok()) return fail_arg(key, r.error());     \
  out = std::move(r.value());                       \
  return true;

bool Invocation::text(std::string_view key, std::string& out) { TALVENOR_REQUIRED(to_text) }
bool Invocation::opt_text(std::string_view key, std::optional<std::string>& out) { TALVENOR_OPTIONAL(to_text) }
bool Invocation::boolean(std::string_view key, bool& out) { TALVENOR_REQUIRED(to_bool) }
bool Invocation::opt_boolean(std::string_view key, std::optional<bool>& out) { TALVENOR_OPTIONAL(to_bool) }
bool Invocation::u64(std::string_view key, std::uint64_t& out) { TALVENOR_REQUIRED(to_u64) }
bool Invocation::opt_u64(std::string_view key, std::optional<std::uint64_t>& out) { TALVENOR_OPTIONAL(to_u64) }
bool Invocation::f64(std::string_view key, double& out) { TALVENOR_REQUIRED(to_f64) }
bool Invocation::opt_f64(std::string_view key, std::optional<double>& out) { TALVENOR_OPTIONAL(to_f64) }

// Copies the JSON, so the result does not depend on the lifetime of the call's arguments.
bool Invocation::value(std::string_view key, json& out) {
  const json* v = nullptr;
  if (!find_required(key, v)) return false;
  out = *v;
  return true;
}
bool Invocation::opt_value(std::string_view key, std::optional<json>& out) {
  const json* v = nullptr;
  if (!find_optional(key, v)) return false;
  if (v) out = *v; else out.reset();
  return true;
}

void Invocation::answer(Reply r) {
  // These kinds send nothing now and leave the responder in place.
  if (r.kind == Reply::Kind::Deferred || r.kind == Reply::Kind::Never) return;
  if (call_.respond) {
    // Taken out of the call before it is invoked, so the responder runs from a local.
    auto respond = std::move(call_.respond);
    respond(std::move(r));
  }
}

}  // namespace talvenor
