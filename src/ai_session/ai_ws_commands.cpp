// The front end's commands for the AI session: connect after sign-in, disconnect at sign-out, and
// re-authenticate when the access token changes.
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ai_session/ai_ws.h"
#include "commands/dispatcher.h"
#include "settings/sign_in.h"
#include "lib/runtime.h"

namespace talvenor {
namespace {

// Maps three front-end commands onto the session operations: connecting runs as a coroutine and
// answers later through its responder, while disconnecting and re-authenticating answer at once,
// and a name table exposes them.
Reply ai_ws_connect(Invocation& in) {
  AppHandle* app = &in.app();
  Responder respond = in.take_responder();
  boost::asio::co_spawn(
      runtime(),
      [app, respond]() -> boost::asio::awaitable<void> {
        auto r = co_await ensure_ai_ws_connected(app);
        if (respond) respond(Reply::from(std::move(r)));
      },
      boost::asio::detached);
  return Reply::deferred();
}

Reply ai_ws_disconnect(Invocation&) { return Reply::from(shutdown_ai_ws()); }

Reply ai_ws_reauth(Invocation& in) {
  // With no ready session nothing is sent; a later connect reads the access token current at that
  // time.
  if (!ai_ws_ready()) return Reply::null();
  std::string token = current_access_token(in.app());
  if (token.empty()) return Reply::null();
  {
    auto& s = ai_ws_state();
    std::lock_guard lock(s.token_mu);
    // send_ai_ws_command returns early when the session is ready and the recorded token equals the
    // new one, so clearing the record makes it queue a Reauthenticate even for an unchanged token.
    s.authenticated_token.clear();
  }
  return Reply::from(send_ai_ws_command(token, application_package_version(in.app())));
}

const CommandEntry kCommands[] = {
    {"ai_ws_connect", CommandKind::Async, ai_ws_connect},
    {"ai_ws_disconnect", CommandKind::Async, ai_ws_disconnect},
    {"ai_ws_reauth", CommandKind::Async, ai_ws_reauth},
};

}  // namespace

std::span<const CommandEntry> ai_session_commands() { return kCommands; }

}  // namespace talvenor
