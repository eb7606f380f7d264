#pragma once
// What the program's WebSocket clients share: the address of a ws:// or wss:// URL, the one TLS client
// context (peer and host name verified, SNI sent), and the connect under a deadline (resolve, TCP, TLS,
// upgrade).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/close_on_exec.h"
#include "lib/result.h"

namespace talvenor {

struct WsAddress {
  bool tls = false;
  std::string host, port, target, host_header;
};

// Splits a ws:// or wss:// URL; the failure texts name the fault.
Result<WsAddress> parse_ws_address(const std::string& url);

// True for "localhost", an address in 127.0.0.0/8 and ::1.
bool is_loopback_host(const std::string& host);

// The process-wide TLS client context: the system's trust store, peers verified.
boost::asio::ssl::context& tls_client_context();

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Connects `ws` to the address within `deadline`: resolve, TCP, (TLS with SNI and host-name verification),
// then the upgrade with `decorate` adding the request's headers. Returns the failure's text, or none;
// `timed_out` tells a passed deadline apart.
template <class WS, class Executor>
boost::asio::awaitable<std::optional<std::string>> ws_connect(
    WS& ws, const WsAddress& a, std::chrono::milliseconds deadline_after, Executor ex,
    const std::function<void(boost::beast::websocket::request_type&)>& decorate, bool& timed_out,
    boost::beast::websocket::response_type* response = nullptr) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace ssl = asio::ssl;
  auto token = [](beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
  asio::ip::tcp::resolver resolver(ex);
  auto done = std::make_shared<bool>(false);
  auto timed = std::make_shared<bool>(false);
  asio::steady_timer deadline(ex, deadline_after);
  deadline.async_wait([done, timed, &ws, &resolver](beast::error_code) {
    if (*done) return;
    *timed = true;
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  });
  auto finish = [&](std::optional<std::string> r) {
    *done = true;
    deadline.cancel();
    timed_out = *timed;
    return r;
  };

  beast::error_code ec;
  auto results = co_await resolver.async_resolve(a.host, a.port, token(ec));
  if (ec || *timed) co_return finish(ec.message());
  // Each address in turn, on a socket that is close-on-exec before it connects (a restarted program or a
  // started browser must not hold the session open).
  ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto& sock = beast::get_lowest_layer(ws).socket();
    beast::error_code ignored;
    sock.close(ignored);
    sock.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    set_close_on_exec(sock.native_handle());
    co_await beast::get_lowest_layer(ws).async_connect(entry.endpoint(), token(ec));
    if (!ec || *timed) break;
  }
  if (ec || *timed) co_return finish(ec.message());
  if constexpr (std::is_same_v<WS, TlsWs>) {
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str())) {
      co_return finish(
          beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()).message());
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(a.host));
    co_await tls.async_handshake(ssl::stream_base::client, token(ec));
    if (ec || *timed) co_return finish(ec.message());
  }
  if (decorate) ws.set_option(beast::websocket::stream_base::decorator(std::move(decorate)));
  if (response) co_await ws.async_handshake(*response, a.host_header, a.target, token(ec));
  else co_await ws.async_handshake(a.host_header, a.target, token(ec));
  if (ec || *timed) co_return finish(ec.message());
  co_return finish(std::nullopt);
}

}  // namespace talvenor
