/*
 * Gets an access token by asking the front end and then polling two sources until one yields: the
 * slot that the listener fills and the native copy of the token. Listener and waiting coroutine
 * meet only in the slot, under its mutex. The coroutine suspends between polls and gives up at the
 * deadline.
 */
#include "voice_turn/token_sync.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/app.h"
#include "settings/sign_in.h"

namespace talvenor {

void on_jwt_sync_complete(JwtAnswerSlot& slot, const nlohmann::json& payload) {
  nlohmann::json value = payload;
  // The page may hand the payload over as JSON text.
  if (value.is_string()) {
    // Parsing without exceptions turns malformed text into a discarded value, which the object
    // check below drops.
    value = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
  }
  if (!value.is_object()) return;
  auto it = value.find("token");
  if (it == value.end() || !it->is_string()) return;
  std::lock_guard lock(slot.mu);
  slot.token = it->get<std::string>();
}

boost::asio::awaitable<std::string> sync_access_token(AppHandle& app, TokenSyncTiming timing) {
  auto slot = std::make_shared<JwtAnswerSlot>();
  // Registered before the request goes out, so a prompt answer is not missed; the captured
  // shared_ptr keeps the slot alive for a late call.
  const ListenerId id =
      app.listen("jwt-sync-complete", [slot](const nlohmann::json& payload) { on_jwt_sync_complete(*slot, payload); });
  const std::string before = current_access_token(app);
  app.emit("request-jwt-sync", nullptr);
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->token) {
        std::string t = *slot->token;
        app.unlisten(id);
        co_return t;
      }
    }
    std::string now = current_access_token(app);
    // Only a token that differs from the one seen before the request ends the wait early; an
    // unchanged one is returned at the deadline.
    if (!now.empty() && now != before) {
      app.unlisten(id);
      co_return now;
    }
    timer.expires_after(timing.poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  app.unlisten(id);
  co_return current_access_token(app);
}

}  // namespace talvenor
