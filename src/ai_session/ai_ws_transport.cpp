// The connection task of the AI session: connect under a deadline, then write the commands of the
// channel as frames, hand every server text frame to the dispatch, keep the socket alive, close it
// when idle, and clean up when the session ends.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/version_gate.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/ws_connect.h"

namespace talvenor {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

// ---- address and key --------------------------------------------------------------------------------

namespace {
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}
}  // namespace

std::string ai_ws_url(const std::string& base_url) {
  std::string u = base_url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  replace_all(u, "https://", "wss://");
  replace_all(u, "http://", "ws://");
  return u + "/functions/v1/quor-ai-ws";
}

std::optional<std::string> apikey_header_error(const std::string& key) {
  for (unsigned char c : key)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return std::string("apikey header: failed to parse header value");
  return std::nullopt;
}

void touch_ai_ws_activity() {
  auto& s = ai_ws_state();
  std::lock_guard lock(s.activity_mu);
  s.last_activity = Clock::now();
}

namespace {

// Wakes the session loop when a command arrives or the channel closes.
struct Waker {
  explicit Waker(Strand s) : strand(s), signal(s) {}
  Strand strand;
  asio::steady_timer signal;
};

template <class WS>
struct Session {
  Session(AppHandle* a, std::shared_ptr<AiWsChannel> c, std::shared_ptr<Waker> w, WS* socket)
      : app(a), ch(std::move(c)), waker(std::move(w)), ws(socket) {}
  AppHandle* app;
  std::shared_ptr<AiWsChannel> ch;
  std::shared_ptr<Waker> waker;
  WS* ws;
  bool stop = false;         // closed by us: no reconnect follows from the end of the session
  bool ended = false;        // leave the loop
  bool reader_done = false;
  bool socket_closed = false;
};

auto ec_token(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

void empty_token() {
  auto& s = ai_ws_state();
  std::lock_guard lock(s.token_mu);
  s.authenticated_token.clear();
}

// Takes a session whose socket is gone out of use: when the record still hands out this session's
// sender, the sender is removed, the record reads not ready and the authenticated token is forgotten,
// so the next caller starts a new session instead of queueing work for this one. A session that was
// already replaced (shut down, or followed by a newer one) leaves the record alone.
void retire_session(const AiWsChannel* own) {
  auto& s = ai_ws_state();
  std::optional<AiWsSender> dropped;  // released after the lock
  {
    std::lock_guard lock(s.sender_mu);
    if (!s.command_sender || s.command_sender->channel() != own) return;
    s.ready.store(false);
    dropped.swap(s.command_sender);
  }
  empty_token();
}

template <class WS>
asio::awaitable<void> close_socket(Session<WS>& s) {
  if (s.socket_closed) co_return;
  s.socket_closed = true;
  beast::error_code ec;
  beast::get_lowest_layer(*s.ws).expires_after(std::chrono::seconds(2));
  co_await s.ws->async_close(websocket::close_reason(), ec_token(ec));
  beast::get_lowest_layer(*s.ws).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

template <class WS>
asio::awaitable<void> read_loop(std::shared_ptr<Session<WS>> s) {
  auto& state = ai_ws_state();
  for (;;) {
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await s->ws->async_read(buf, ec_token(ec));
    if (ec) {
      if (!s->ended) {
        // Out of use before the voice work in flight is settled: a release that finds its stream broken
        // must reconnect and replay on a new session, never into this one.
        retire_session(s->ch.get());
        if (ec == websocket::error::closed || ec == beast::http::error::end_of_stream || ec == asio::error::eof) {
          handle_socket_closed();
        } else {
          handle_read_error(s->app, ec.message());
        }
        s->ended = true;
      }
      break;
    }
    if (!s->ws->got_text()) continue;
    touch_ai_ws_activity();
    json value = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (value.is_discarded()) continue;
    if (s->app) handle_server_message(*s->app, state, std::move(value));
  }
  s->reader_done = true;
  s->waker->signal.cancel();
}

template <class WS>
asio::awaitable<bool> write_text(Session<WS>& s, const std::string& text) {
  beast::error_code ec;
  s.ws->text(true);
  co_await s.ws->async_write(asio::buffer(text), ec_token(ec));
  co_return !ec;
}

template <class WS>
asio::awaitable<bool> write_binary(Session<WS>& s, const std::vector<std::uint8_t>& bytes) {
  beast::error_code ec;
  s.ws->binary(true);
  co_await s.ws->async_write(asio::buffer(bytes), ec_token(ec));
  co_return !ec;
}


// What one command puts on the wire and what a failed write means.
struct Outgoing {
  enum class OnFail { EndSession, FailRequestAndEnd, Ignore, FailMint, FailRequest, LogCost };
  std::optional<std::string> text;
  std::vector<std::uint8_t> binary;  // written after the text (when there is one and it succeeded)
  bool touch = false;
  bool restart = false;
  OnFail on_fail = OnFail::EndSession;
};

Outgoing outgoing_for(AiWsCommand& cmd) {
  using namespace ai_ws_cmd;
  using F = Outgoing::OnFail;
  Outgoing o;
  if (auto* c = std::get_if<Reauthenticate>(&cmd)) {
    json hello = json::object();
    hello["type"] = "hello";
    hello["jwt"] = c->access_token;
    hello["app_version"] = c->app_version;
    o.text = hello.dump();
  } else if (auto* c = std::get_if<VoiceRequest>(&cmd)) {
    o.text = c->message.dump();
    o.binary = std::move(c->audio);
    o.on_fail = F::FailRequestAndEnd;
  } else if (auto* c = std::get_if<StartStream>(&cmd)) {
    o.touch = true;
    json m = json::object();
    m["type"] = "voice_stream_start";
    m["stream_id"] = c->stream_id;
    m["route"] = c->route;
    m["sample_rate"] = c->sample_rate;
    m["speech_locale"] = c->speech_locale;
    o.text = m.dump();
  } else if (auto* c = std::get_if<PcmFrame>(&cmd)) {
    o.touch = true;
    o.binary = std::move(c->bytes);
  } else if (auto* c = std::get_if<StreamEnd>(&cmd)) {
    o.touch = true;
    o.text = c->message.dump();
    o.on_fail = F::FailRequestAndEnd;
  } else if (std::holds_alternative<CancelStream>(cmd)) {
    json m = json::object();
    m["type"] = "voice_stream_cancel";
    o.text = m.dump();
    o.on_fail = F::Ignore;
  } else if (auto* c = std::get_if<ToolResult>(&cmd)) {
    json m = json::object();
    m["type"] = "tool_result";
    m["name"] = c->name;
    if (c->image_jpeg_b64) m["image_jpeg_b64"] = *c->image_jpeg_b64;
    o.text = m.dump();
    o.on_fail = F::Ignore;
  } else if (auto* c = std::get_if<RealtimeMint>(&cmd)) {
    o.text = c->message.dump();
    o.on_fail = F::FailMint;
  } else if (auto* c = std::get_if<VoiceFinalize>(&cmd)) {
    o.text = c->message.dump();
    o.on_fail = F::FailRequest;
  } else if (auto* c = std::get_if<VoiceLogStart>(&cmd)) {
    o.text = c->message.dump();
    o.on_fail = F::Ignore;
  } else if (auto* c = std::get_if<ProviderCost>(&cmd)) {
    o.text = c->message.dump();
    o.on_fail = F::LogCost;
  } else {
    o.restart = true;
  }
  return o;
}

void write_failed(Outgoing::OnFail how, bool& end_session) {
  using F = Outgoing::OnFail;
  auto h = ai_ws_hooks();
  switch (how) {
    case F::EndSession: end_session = true; break;
    case F::FailRequestAndEnd:
      if (h.complete_voice_request) h.complete_voice_request(fail("WebSocket send failed"));
      end_session = true;
      break;
    case F::Ignore: break;
    case F::FailMint:
      if (h.complete_realtime_mint) h.complete_realtime_mint(fail("WebSocket send failed"));
      break;
    case F::FailRequest:
      if (h.complete_voice_request) h.complete_voice_request(fail("WebSocket send failed"));
      break;
    case F::LogCost: log_err("[COST] Live event send failed; successful finalize will replay the same event ID"); break;
  }
}

template <class WS>
asio::awaitable<void> write_command(Session<WS>& s, AiWsCommand cmd) {
  Outgoing o = outgoing_for(cmd);
  if (o.restart) {
    s.stop = true;
    s.ended = true;
    co_await close_socket(s);
    co_return;
  }
  if (o.touch) touch_ai_ws_activity();
  bool ok = true;
  if (o.text) ok = co_await write_text(s, *o.text);
  if (ok && !o.binary.empty()) ok = co_await write_binary(s, o.binary);
  if (!ok) {
    using F = Outgoing::OnFail;
    if (o.on_fail == F::EndSession || o.on_fail == F::FailRequestAndEnd) {
      // The socket is gone: out of use at once, as when a read finds it gone.
      retire_session(s.ch.get());
      // A hold whose frame (or stream start) could not be written keeps its audio for the replay at the
      // release; without the mark the release would end a stream that the next session never started.
      if (o.on_fail == F::EndSession &&
          (voice_flags::live_stream_active.load() || voice_flags::live_stream_started.load()) &&
          !voice_request_pending()) {
        voice_flags::live_stream_broken.store(true);
        log_out("[ai_ws] send failed mid-hold \xE2\x80\x94 will replay PCM on release");
      }
    }
    write_failed(o.on_fail, s.ended);
  }
}

// Keep-alive tick. Returns true when the session was closed as idle. `command_taken`: a command was taken
// from the channel in the same pass; the session is in use and is not closed under it.
template <class WS>
asio::awaitable<bool> keepalive_tick(Session<WS>& s, const AiWsDurations& d, bool command_taken) {
  bool ping = command_taken || voice_flags::live_stream_active.load() || voice_flags::live_stream_started.load() ||
              voice_request_pending();
  if (!ping) {
    auto& st = ai_ws_state();
    Clock::time_point last;
    {
      std::lock_guard lock(st.activity_mu);
      last = st.last_activity;
    }
    if (Clock::now() - last > d.idle_limit) {
      s.stop = true;
      s.ended = true;
      co_await close_socket(s);
      retire_session(s.ch.get());
      schedule_reconnect(s.app);
      s.ended = true;
      co_return true;
    }
  }
  beast::error_code ec;
  co_await s.ws->async_ping(websocket::ping_data(), ec_token(ec));
  co_return false;
}

template <class WS>
asio::awaitable<void> run_session(std::shared_ptr<Session<WS>> s) {
  auto d = ai_ws_durations();
  auto& st = ai_ws_state();
  log_out("[ai_ws] socket connected, authenticating\xE2\x80\xA6");
  st.ready.store(false);
  empty_token();
  asio::co_spawn(s->waker->strand, read_loop(s), asio::detached);

  std::mt19937 coin{std::random_device{}()};
  auto next_tick = Clock::now() + d.keepalive_period;
  bool idle_closed = false;
  while (!s->ended) {
    bool tick_due = Clock::now() >= next_tick;
    auto cmd = s->ch->try_pop();
    if (tick_due && (!cmd || (coin() & 1))) {
      next_tick = Clock::now() + d.keepalive_period;
      idle_closed = co_await keepalive_tick(*s, d, cmd.has_value());
      if (cmd && !s->ended) co_await write_command(*s, std::move(*cmd));
      continue;
    }
    if (cmd) {
      co_await write_command(*s, std::move(*cmd));
      continue;
    }
    if (s->ch->senders_gone()) {
      s->stop = true;
      s->ended = true;
      co_await close_socket(*s);
      break;
    }
    beast::error_code ec;
    s->waker->signal.expires_at(next_tick);
    co_await s->waker->signal.async_wait(ec_token(ec));
  }
  s->ended = true;

  if (!idle_closed) {
    if (!s->stop) co_await close_socket(*s);
    retire_session(s->ch.get());
    if (!s->stop && !ai_ws_shutting_down.load()) schedule_reconnect(s->app);
  }
  // Release the socket: make sure the reader has finished before the stream goes away.
  beast::error_code ec;
  beast::get_lowest_layer(*s->ws).socket().close(ec);
  while (!s->reader_done) {
    s->waker->signal.expires_after(std::chrono::milliseconds(20));
    co_await s->waker->signal.async_wait(ec_token(ec));
  }
}

void connect_failed(AppHandle* app, const AiWsChannel* own, const std::string& line) {
  log_err(line);
  retire_session(own);
  schedule_reconnect(app, /*after_failed_connect=*/true);
}

template <class WS, class... Args>
asio::awaitable<void> connect_and_run(AppHandle* app, WsAddress a, std::string key, std::shared_ptr<AiWsChannel> ch,
                                      std::shared_ptr<Waker> waker, Args&... args) {
  WS ws(waker->strand, args...);
  bool timed_out = false;
  // A named decorator: a temporary in the co_await expression would be destroyed twice by this compiler.
  std::function<void(websocket::request_type&)> decorate = [key](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Talvenor");
    req.set("apikey", key);
  };
  websocket::response_type response;
  auto err =
      co_await ws_connect(ws, a, ai_ws_durations().connect_deadline, waker->strand, decorate, timed_out, &response);
  if (timed_out) {
    connect_failed(app, ch.get(),
                   fmt::format("[ai_ws] connect timed out after {}ms \xE2\x80\x94 will retry",
                               ai_ws_durations().connect_deadline.count()));
    co_return;
  }
  if (err) {
    if (reply_requires_update(response.result_int(), response["x-talvenor-upgrade-required"], response.body()))
      report_update_required(*app, "session");
    connect_failed(app, ch.get(), "[ai_ws] connect failed: " + *err);
    co_return;
  }
  auto s = std::make_shared<Session<WS>>(app, ch, waker, &ws);
  co_await run_session(s);
}

asio::awaitable<void> connection_task(AppHandle* app, std::string base_url, std::string key,
                                      std::shared_ptr<AiWsChannel> ch, std::shared_ptr<Waker> waker) {
  std::string url = ai_ws_url(base_url);
  auto addr = parse_ws_address(url);
  if (!addr.ok()) {
    connect_failed(app, ch.get(), "[ai_ws] connect failed: " + addr.error());
  } else if (auto bad = apikey_header_error(key)) {
    connect_failed(app, ch.get(), "[ai_ws] connect failed: " + *bad);
  } else if (addr->tls) {
    co_await connect_and_run<TlsWs>(app, *addr, key, ch, waker, tls_client_context());
  } else {
    co_await connect_and_run<PlainWs>(app, *addr, key, ch, waker);
  }
  ch->close_receiver();
}

}  // namespace

void start_ai_ws_connection_task(AppHandle* app, std::string base_url, std::string key,
                                 std::shared_ptr<AiWsChannel> receiver) {
  auto waker = std::make_shared<Waker>(asio::make_strand(runtime()));
  std::weak_ptr<Waker> weak = waker;
  receiver->set_notify([weak] {
    if (auto w = weak.lock())
      asio::post(w->strand, [weak] {
        if (auto w2 = weak.lock()) w2->signal.cancel();
      });
  });
  Strand strand = waker->strand;
  asio::co_spawn(strand,
                 connection_task(app, std::move(base_url), std::move(key), std::move(receiver), std::move(waker)),
                 asio::detached);
}

}  // namespace talvenor
