/*
 * Recognises the backend's refusal of this program version in an HTTP reply or a session message,
 * and passes it on as a log line and an event. The reply check tests the status and header first,
 * then hands the parsed body to the message check.
 */
#include "ai_session/version_gate.h"

#include "lib/log.h"
#include "platform/app.h"

namespace talvenor {
namespace {
constexpr std::string_view kOutdatedCode = "APP_VERSION_OUTDATED";
}  // namespace

bool message_requires_update(const json& message) {
  if (!message.is_object()) return false;
  auto code = message.find("code");
  if (code != message.end() && code->is_string() && code->get_ref<const std::string&>() == kOutdatedCode) return true;
  auto text = message.find("message");
  return text != message.end() && text->is_string() &&
         text->get_ref<const std::string&>().find(kOutdatedCode) != std::string::npos;
}

bool reply_requires_update(int status, std::string_view upgrade_header, std::string_view body) {
  if (status == 426 || upgrade_header == "1") return true;
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, which is
  // not an object and so counts as no refusal.
  return message_requires_update(json::parse(body, nullptr, false));
}

void report_update_required(AppHandle& app, std::string_view where) {
  log_err("[ai_ws] the backend refuses this version of Talvenor (" + std::string(where) + "); asking for the update");
  app.emit("mandatory-update-required", nullptr);
}

}  // namespace talvenor
