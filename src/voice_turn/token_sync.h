#pragma once
// Asking the front end for the access token when the native copy is empty ("request-jwt-sync" answered by
// "jwt-sync-complete").
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace talvenor {

struct AppHandle;

struct TokenSyncTiming {
  std::chrono::milliseconds limit{8000};
  std::chrono::milliseconds poll{50};
};

// The answer of one sync, shared by the waiting task and the listener.
struct JwtAnswerSlot {
  std::mutex mu;
  std::optional<std::string> token;
};

// The listener body: stores a string `token` of an object payload; anything else is ignored.
void on_jwt_sync_complete(JwtAnswerSlot& slot, const nlohmann::json& payload);

// The token the turn should use (may be empty).
boost::asio::awaitable<std::string> sync_access_token(AppHandle& app, TokenSyncTiming timing = {});

}  // namespace talvenor
