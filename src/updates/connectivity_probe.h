#pragma once
// The connectivity probe (three small requests raced), purge-aware requests and the server clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

typedef void CURL;

namespace talvenor {

struct ProbeEndpoint {
  std::string url;
  bool any_reply = false;  // false: only 204 counts; true: 200-299 and 400-599 count
};

// The public no-content endpoints: $TALVENOR_PROBE_URLS (comma- or space-separated, read at each call)
// replaces the two built-in ones.
std::vector<std::string> public_probe_urls();
// The endpoints of one probe: the public ones, then the backend's health endpoint when a base URL is known.
std::vector<ProbeEndpoint> probe_endpoints();

// True when any endpoint answers as online; about 2 s at most; never fails, logs nothing. Blocking.
bool probe_connectivity();
// The same from a coroutine (the request runs on the blocking pool).
boost::asio::awaitable<bool> probe_connectivity_async();
// Tests replace the probe of the update flow (none: the real one).
void set_connectivity_probe_for_tests(std::function<bool()> fn);

// A request raced against the front end's purge counter.
struct SendOutcome {
  enum class Kind { Response, Failed, Purged } kind = Kind::Failed;
  long status = 0;
  std::string error;
};
// Runs the prepared transfer; the counter is looked at once at once, then every purge-poll interval.
SendOutcome send_unless_purged(CURL* easy, std::uint64_t snapshot);

// Milliseconds since the epoch of an HTTP "Date" value (RFC 2822), or none.
std::optional<std::int64_t> parse_http_date_ms(std::string_view value);
// The time of the first public endpoint's server; none on any failure or a purge.
std::optional<std::int64_t> server_time_ms();

}  // namespace talvenor
