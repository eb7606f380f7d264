#pragma once
// A user signed in against the stand-in backend: a fresh access token in the app's state and the AI
// session pointed at the stand-in.
#include <memory>
#include <mutex>
#include <string>

#include "ai_session/ai_ws.h"
#include "fakes/fake_app.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "unit/ai_session/standin_process.h"

namespace talvenor::testing {

inline std::shared_ptr<AppState> sign_in_to_standin(const StandinProcess& standin, FakeApp& app) {
  auto state = std::make_shared<AppState>();
  app.registry.manage(state, "AppState");
  std::string token = standin.control("POST", "/ai_ws/token", nlohmann::json::object())["access_token"].get<std::string>();
  {
    std::lock_guard l(state->token_mu);
    state->access_token = token;
  }
  std::string url = standin.url(), key = standin.anon_key();
  set_ai_ws_backend_source([url, key]() -> Result<BackendConfig> { return BackendConfig{url, key}; });
  return state;
}

}  // namespace talvenor::testing
