// The session handle: the shared record, the command channel and the operations that start, feed and
// stop the connection task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai_session/ai_ws.h"
#include "config/app_config.h"
#include "lib/guarded.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "settings/sign_in.h"

namespace talvenor {
namespace asio = boost::asio;

// ---- durations and hooks ----------------------------------------------------------------------------

namespace {
// Owns the session's process-wide record and the queue through which the rest of the program talks
// to the connection task. Connecting stores a sender, starts the task, queues the access token and
// then polls until the server's "ready" message has set the flag. Shutting down takes the sender
// back out of the record, which lets a later connect build a new channel and task. Each mutex
// guards its own small piece of state and is held only briefly, never across a callback or a
// co_await.
std::mutex g_cfg_mu;
AiWsDurations g_durations;
Guarded<AiWsHooks> g_hooks;
std::function<Result<BackendConfig>()> g_backend_source;
}  // namespace

AiWsDurations ai_ws_durations() {
  std::lock_guard lock(g_cfg_mu);
  return g_durations;
}
void set_ai_ws_durations(const AiWsDurations& d) {
  std::lock_guard lock(g_cfg_mu);
  g_durations = d;
}
void set_ai_ws_hooks(AiWsHooks hooks) { g_hooks.set(std::move(hooks)); }
AiWsHooks ai_ws_hooks() { return g_hooks.get(); }
void set_ai_ws_backend_source(std::function<Result<BackendConfig>()> source) {
  std::lock_guard lock(g_cfg_mu);
  g_backend_source = std::move(source);
}
// The source is copied out and called after the lock is released, because g_cfg_mu is not
// recursive and a source that used one of the setters above would deadlock.
static Result<BackendConfig> read_backend_config() {
  std::function<Result<BackendConfig>()> src;
  {
    std::lock_guard lock(g_cfg_mu);
    src = g_backend_source;
  }
  return src ? src() : backend_config();
}

bool voice_request_pending() {
  auto h = ai_ws_hooks();
  return h.voice_request_pending ? h.voice_request_pending() : false;
}

// ---- channel ----------------------------------------------------------------------------------------

bool AiWsChannel::push(AiWsCommand cmd) {
  // notify is copied under the lock and called outside it, so the callback may use the channel
  // itself, for example try_pop, without deadlocking on mu_.
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (receiver_closed_) return false;
    q_.push_back(std::move(cmd));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

std::optional<AiWsCommand> AiWsChannel::try_pop() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  AiWsCommand c = std::move(q_.front());
  q_.pop_front();
  return c;
}

bool AiWsChannel::senders_gone() const {
  std::lock_guard lock(mu_);
  return senders_gone_;
}

void AiWsChannel::close_receiver() {
  // Declared outside the locked block so that the discarded commands, which may hold large audio
  // buffers, are freed after mu_ is released.
  std::deque<AiWsCommand> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    dropped.swap(q_);
    notify_ = nullptr;
  }
}

void AiWsChannel::set_notify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

void AiWsChannel::sender_dropped() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Leaves the queue alone: commands sent before the last sender went away can still be popped.
    // The receiver is notified so that it can notice the closing even when no command arrives.
    senders_gone_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

// The token counts senders only. The channel's own reference count would not do, since the
// receiver holds the channel too.
AiWsSender::AiWsSender(std::shared_ptr<AiWsChannel> ch) : ch_(ch), token_(std::make_shared<Token>(ch)) {}
AiWsSender::Token::~Token() {
  if (ch) ch->sender_dropped();
}
bool AiWsSender::send(AiWsCommand cmd) const { return ch_ && ch_->push(std::move(cmd)); }

// ---- the record -------------------------------------------------------------------------------------

AiWsConnectionState& ai_ws_state() {
  // Left allocated on purpose, so code still running during process exit cannot reach a destroyed
  // record.
  static AiWsConnectionState* state = new AiWsConnectionState();  // never destroyed
  return *state;
}

std::string application_package_version(AppHandle& app) { return app.context().package.version.to_string(); }


// ---- operations -------------------------------------------------------------------------------------

bool ai_ws_ready() {
  auto& s = ai_ws_state();
  // Both conditions are needed: the flag says the server has answered, the sender says commands
  // have somewhere to go.
  if (!s.ready.load()) return false;
  std::lock_guard lock(s.sender_mu);
  return s.command_sender.has_value();
}

Result<AiWsSender> ai_ws_command_sender() {
  auto& s = ai_ws_state();
  std::lock_guard lock(s.sender_mu);
  if (!s.command_sender) return fail("WebSocket task not running");
  return *s.command_sender;
}

bool spawn_ai_ws_task(AppHandle* app, const std::string& base_url, const std::string& key) {
  auto& s = ai_ws_state();
  std::shared_ptr<AiWsChannel> ch;
  {
    std::lock_guard lock(s.sender_mu);
    // Test and store happen under one lock, so two simultaneous callers start one task. A true
    // result means that a task is registered, not that it is connected.
    if (s.command_sender) return true;
    ch = std::make_shared<AiWsChannel>();
    s.command_sender.emplace(ch);
  }
  // Started after the sender is stored, so the caller can queue commands at once; they wait in the
  // channel until the task reads them.
  start_ai_ws_connection_task(app, base_url, key, std::move(ch));
  return true;
}

Result<void> send_ai_ws_command(const std::string& token, const std::string& version) {
  auto& s = ai_ws_state();
  {
    std::lock_guard lock(s.token_mu);
    // With token "A" recorded and the session ready, sending "A" again does nothing; while it is
    // not ready, "A" is queued again.
    if (s.authenticated_token == token && s.ready.load()) return {};
  }
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) return fail(sender.error());
  if (!sender->send(ai_ws_cmd::Reauthenticate{token, version})) return fail("WebSocket command channel closed");
  {
    std::lock_guard lock(s.token_mu);
    // Recorded only after the push succeeded, since a token noted but never sent would make the
    // next call return early once the session is ready.
    s.authenticated_token = token;
  }
  return {};
}

asio::awaitable<Result<void>> ensure_ai_ws_connected(AppHandle* app) {
  // Lifts the reconnect ban left by shutdown_ai_ws, and does so even if this attempt fails further
  // down.
  ai_ws_shutting_down.store(false);
  if (ai_ws_ready()) co_return Result<void>{};
  std::string token = app ? current_access_token(*app) : std::string();
  if (token.empty()) co_return fail("Not signed in");
  auto cfg = read_backend_config();
  if (!cfg.ok()) co_return fail("Missing Supabase credentials");
  std::string version = application_package_version(*app);
  if (!spawn_ai_ws_task(app, cfg->base_url, cfg->anon_key)) co_return fail("Failed to start WebSocket task");
  // Queued without waiting for the socket; the token is the first thing a newly started task finds
  // unless another sender gets in earlier.
  if (auto r = send_ai_ws_command(token, version); !r.ok()) co_return r;
  auto d = ai_ws_durations();
  auto deadline = std::chrono::steady_clock::now() + d.ready_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Running out of time stops only this wait: the task and its sender stay registered. With the
    // defaults, 14000 ms at 50 ms per poll gives at most about 280 checks.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return fail("WebSocket not ready yet \xE2\x80\x94 retrying in background");
    if (ai_ws_ready()) co_return Result<void>{};
    timer.expires_after(d.poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> wait_ai_ws_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto poll = ai_ws_durations().poll;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The deadline is tested before readiness, so a zero timeout gives false even for a ready
    // session. Unlike ensure_ai_ws_connected, this starts nothing.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    if (ai_ws_ready()) co_return true;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Result<void> shutdown_ai_ws() {
  auto& s = ai_ws_state();
  // Set before the sender is withdrawn, so that the ending connection finds reconnects already
  // disabled.
  ai_ws_shutting_down.store(true);
  s.ready.store(false);
  std::optional<AiWsSender> sender;
  {
    std::lock_guard lock(s.sender_mu);
    sender.swap(s.command_sender);
  }
  if (sender) {
    // Restart is queued explicitly because dropping this sender closes the channel only if no
    // other part still holds a copy.
    sender->send(ai_ws_cmd::Restart{});
    sender.reset();
  }
  auto hooks = ai_ws_hooks();
  if (hooks.drop_streamed_answer) hooks.drop_streamed_answer();
  {
    std::lock_guard lock(s.token_mu);
    s.authenticated_token.clear();
  }
  if (hooks.set_tool_call_seen) hooks.set_tool_call_seen(false);
  return {};
}

void warm_up_ai_ws(AppHandle* app) {
  // The result is discarded, so a failed warm-up goes unreported here. app is captured as a bare
  // pointer and must outlive the coroutine.
  asio::co_spawn(
      runtime(), [app]() -> asio::awaitable<void> { (void)co_await ensure_ai_ws_connected(app); }, asio::detached);
}

}  // namespace talvenor
