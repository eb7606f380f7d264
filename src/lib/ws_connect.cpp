/*
 * Turns a WebSocket URL into the parts a connection needs, tells loopback hosts apart and builds
 * the shared TLS context. The parser cuts from the outside in: scheme, then authority and target,
 * then user info, host and port.
 */
#include "lib/ws_connect.h"

#include <fmt/format.h>

namespace talvenor {

Result<WsAddress> parse_ws_address(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail(fmt::format("invalid URL: relative URL without a base: {}", url));
  std::string scheme = url.substr(0, sep);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  WsAddress a;
  if (scheme == "wss") a.tls = true;
  else if (scheme != "ws") return fail(fmt::format("URL error: unsupported URL scheme: {}", scheme));
  std::string rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  a.target = end == std::string::npos ? "/" : rest.substr(end);
  if (auto hash = a.target.find('#'); hash != std::string::npos) a.target.erase(hash);
  if (!a.target.empty() && a.target[0] == '?') a.target = "/" + a.target;
  // User info ends at the last @, so one inside a password does not become part of the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return fail("invalid URL: invalid IPv6 address");
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("invalid URL: invalid port number");
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) return fail("URL error: URL has no host");
  if (!port.empty()) {
    // The length test comes before std::stoul, so the number is at most 99999 and cannot overflow;
    // 65536 still fails on the range.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) > 65535)
      return fail("invalid URL: invalid port number");
  }
  // An empty port, as in "host:", also gets the scheme's default.
  a.port = port.empty() ? (a.tls ? "443" : "80") : port;
  // Keeps the brackets and port as written: "[::1]:9000" gives the host "::1", the port "9000" and
  // the host header "[::1]:9000".
  a.host_header = authority;
  return a;
}

bool is_loopback_host(const std::string& host) {
  std::string h = host;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "::1") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v4(h, ec);
  // The top byte is the first octet: 0x7F000001 shifted right by 24 is 127. A name that does not
  // parse as IPv4 sets ec and counts as not loopback.
  return !ec && (addr.to_uint() >> 24) == 127;
}

boost::asio::ssl::context& tls_client_context() {
  // Built once, on the first call, and never deleted, so connections still open during static
  // destruction keep a valid context.
  static boost::asio::ssl::context* ctx = [] {
    auto* c = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

}  // namespace talvenor
