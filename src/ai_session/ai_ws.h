#pragma once
// The one long-lived WebSocket session with the backend's AI function: its shared record, the commands
// of its connection task, the operations the rest of the program uses, and the reconnect policy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace talvenor {

using json = nlohmann::json;
struct AppHandle;
struct BackendConfig;

// ---- durations --------------------------------------------------------------------------------------

// Every wait of the session. The defaults are the product's values; tests shorten them.
struct AiWsDurations {
  std::chrono::milliseconds connect_deadline{8000};
  std::chrono::milliseconds keepalive_period{25000};
  std::chrono::milliseconds idle_limit{120000};
  std::chrono::milliseconds ready_wait{14000};  // ensure_ai_ws_connected
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds reconnect_unit{1000};  // one back-off "second"
  std::uint64_t idle_turn_ms = 90000;             // no reconnect this long after the last voice turn
};
AiWsDurations ai_ws_durations();
void set_ai_ws_durations(const AiWsDurations& d);

// ---- commands ---------------------------------------------------------------------------------------

namespace ai_ws_cmd {
struct Reauthenticate { std::string access_token, app_version; };
struct VoiceRequest { json message; std::vector<std::uint8_t> audio; };
struct StartStream { std::string stream_id, route, speech_locale; std::uint32_t sample_rate = 0; };
struct PcmFrame { std::vector<std::uint8_t> bytes; };
struct StreamEnd { json message; };
struct CancelStream {};
struct ToolResult { std::string name; std::optional<std::string> image_jpeg_b64; };
struct RealtimeMint { json message; };
struct VoiceFinalize { json message; };
struct VoiceLogStart { json message; };
struct ProviderCost { json message; };
struct Restart {};
}  // namespace ai_ws_cmd

using AiWsCommand =
    std::variant<ai_ws_cmd::Reauthenticate, ai_ws_cmd::VoiceRequest, ai_ws_cmd::StartStream, ai_ws_cmd::PcmFrame,
                 ai_ws_cmd::StreamEnd, ai_ws_cmd::CancelStream, ai_ws_cmd::ToolResult, ai_ws_cmd::RealtimeMint,
                 ai_ws_cmd::VoiceFinalize, ai_ws_cmd::VoiceLogStart, ai_ws_cmd::ProviderCost, ai_ws_cmd::Restart>;

// The command channel: unbounded, many senders, one receiver (the connection task). It closes when the
// receiver is gone or when every copy of the sender has been dropped.
class AiWsChannel {
 public:
  // False when the receiver has gone (the command is dropped).
  bool push(AiWsCommand cmd);
  // Receiver side (the connection task).
  std::optional<AiWsCommand> try_pop();
  bool senders_gone() const;
  void close_receiver();  // discards what is queued
  void set_notify(std::function<void()> fn);
  void sender_dropped();

 private:
  mutable std::mutex mu_;
  std::deque<AiWsCommand> q_;
  bool receiver_closed_ = false;
  bool senders_gone_ = false;
  std::function<void()> notify_;
};

// A sending end. Copies share one registration; when the last copy is dropped the channel closes.
class AiWsSender {
 public:
  AiWsSender() = default;
  explicit AiWsSender(std::shared_ptr<AiWsChannel> ch);
  bool send(AiWsCommand cmd) const;
  const AiWsChannel* channel() const { return ch_.get(); }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  struct Token {
    explicit Token(std::shared_ptr<AiWsChannel> c) : ch(std::move(c)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();
    std::shared_ptr<AiWsChannel> ch;
  };
  std::shared_ptr<AiWsChannel> ch_;
  std::shared_ptr<Token> token_;
};

// ---- the shared record ------------------------------------------------------------------------------

struct AiWsConnectionState {
  std::mutex token_mu;
  std::string authenticated_token;
  std::mutex sender_mu;
  std::optional<AiWsSender> command_sender;
  std::mutex activity_mu;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> reconnect_backoff_secs{2};
  std::atomic<bool> ready{false};
  std::atomic<bool> reconnect_scheduled{false};
};

// The process-wide record, created on first use.
AiWsConnectionState& ai_ws_state();
// No reconnect while set.
inline std::atomic<bool> ai_ws_shutting_down{false};

// The live voice stream's flags and the start of the current voice turn (Unix ms, 0 = none), read by the
// keep-alive and the reconnect policy; written by the live voice stream.
namespace voice_flags {
inline std::atomic<bool> live_stream_active{false};
inline std::atomic<bool> live_stream_started{false};
inline std::atomic<bool> live_stream_broken{false};
inline std::atomic<std::uint64_t> turn_started_ms{0};
}  // namespace voice_flags

// ---- what the session hands to the voice parts ------------------------------------------------------

// Filled by the streamed-answer, voice-request, key-minting and tool parts; every hook may be empty.
struct AiWsHooks {
  std::function<void(AppHandle&, const json&)> handle_stream_token;
  std::function<void(AppHandle&)> cancel_answer_stream;
  std::function<void(AppHandle&, const std::string&, const json&)> run_tool_action;
  std::function<void(bool)> set_tool_call_seen;
  std::function<bool()> voice_request_pending;
  std::function<void(Result<json>)> complete_voice_request;
  std::function<void(Result<json>)> complete_realtime_mint;
  std::function<bool()> ephemeral_rt_enabled;
  std::function<void(AppHandle&, const std::string&)> prime_ephemeral_key_pool;
  std::function<std::optional<json>()> salvage_streamed_reply;
  std::function<void()> drop_streamed_answer;  // the dictation stream and the answer id, no event
};
void set_ai_ws_hooks(AiWsHooks hooks);
AiWsHooks ai_ws_hooks();
bool voice_request_pending();

// ---- transport --------------------------------------------------------------------------------------

// The session address: trailing "/" removed, "https://" -> "wss://", "http://" -> "ws://", then the path.
std::string ai_ws_url(const std::string& base_url);
// Empty when the key may be an upgrade header value, else the failure text.
std::optional<std::string> apikey_header_error(const std::string& key);

void touch_ai_ws_activity();
// The connection task (spawned only by spawn_ai_ws_task).
void start_ai_ws_connection_task(AppHandle* app, std::string base_url, std::string key,
                                 std::shared_ptr<AiWsChannel> receiver);

// ---- handle -----------------------------------------------------------------------------------------

bool ai_ws_ready();
Result<AiWsSender> ai_ws_command_sender();
bool spawn_ai_ws_task(AppHandle* app, const std::string& base_url, const std::string& key);
Result<void> send_ai_ws_command(const std::string& token, const std::string& version);
boost::asio::awaitable<Result<void>> ensure_ai_ws_connected(AppHandle* app);
boost::asio::awaitable<bool> wait_ai_ws_ready(std::chrono::milliseconds timeout);
Result<void> shutdown_ai_ws();
void warm_up_ai_ws(AppHandle* app);
// The application version passed in "hello".
std::string application_package_version(AppHandle& app);

// Overrides where ensure_ai_ws_connected reads the backend settings (tests); empty restores the default.
void set_ai_ws_backend_source(std::function<Result<BackendConfig>()> source);

// ---- dispatch ---------------------------------------------------------------------------------------

void handle_server_message(AppHandle& app, AiWsConnectionState& state, json message);

// ---- reconnect --------------------------------------------------------------------------------------

bool is_benign_disconnect(const std::string& error_text);
void handle_socket_closed();
void handle_read_error(AppHandle* app, const std::string& error_text);
// Returns the delay in back-off seconds of the reconnect it scheduled, or none. `after_failed_connect`: the
// session that ends never connected; while voice work goes on only the first reconnect after a drop is
// immediate, and one after a failed connect backs off like any other (at least one second), so that an
// unreachable backend is not asked again and again without a pause.
std::optional<std::uint64_t> schedule_reconnect(AppHandle* app, bool after_failed_connect = false);

}  // namespace talvenor
