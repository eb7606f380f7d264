#pragma once
// The loopback coordination endpoint of a running copy: a newer launch asks it to flush the front end's
// data before it is ended, or hands it a deep link instead of starting a second copy. The port, the
// process id and a random token are published in "instance-coordination.json"; only a client that read
// the token from that private file can act on the endpoint.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/result.h"

namespace talvenor {

struct AppHandle;

inline constexpr std::string_view kInstanceCoordinationFile = "instance-coordination.json";
inline constexpr std::string_view kInstanceTokenHeader = "x-talvenor-instance-token";

// The record of "instance-coordination.json".
struct InstanceCoordination {
  std::uint32_t pid = 0;
  std::uint16_t flush_port = 0;
  std::string token;  // empty: the record has none (an endpoint that cannot be used)
};

// Parses a record: members in any order, other members ignored; invalid when `pid` or `flush_port` is
// missing, out of range or given twice, when `token` is given twice or is not text, or when anything but
// white space follows the object.
std::optional<InstanceCoordination> parse_instance_coordination(std::string_view text);

// Writes the record compactly ({"pid":..,"flush_port":..,"token":".."}) to the file in `dir`, whole
// (temporary file, fsync, rename), mode 0600; creates `dir` (0700) with its missing parents.
Result<void> write_instance_coordination(const std::filesystem::path& dir, std::uint32_t pid, std::uint16_t port,
                                         const std::string& token);

// 32 random bytes from the system's generator, as 64 lower-case hex digits.
Result<std::string> make_instance_token();

// The pre-update flush handshake the flush route runs: true when the wait ended before the limit (the
// front end acknowledged, or a later request took over), false when the limit passed.
using InstanceFlushHandshake = std::function<boost::asio::awaitable<bool>(AppHandle&, std::chrono::milliseconds)>;
// Installed by the program's composition root; without one the flush route answers at once.
void set_instance_flush_handshake(InstanceFlushHandshake fn);

struct CoordinationDurations {
  std::chrono::milliseconds request_read{2000};  // the whole request, counted from the accept
  std::chrono::milliseconds flush_wait{15000};   // the front end's acknowledgement
};

struct CoordinationOptions {
  CoordinationDurations durations;
  // Where the record is written; default: the application data directory.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The published process id; default: this process's.
  std::optional<std::uint32_t> pid;
};

// A running listener; `stop` closes it (its accept loop then ends with the "stopped" line).
class CoordinationListener {
 public:
  virtual ~CoordinationListener() = default;
  virtual void stop() = 0;
};

// The listener: binds 127.0.0.1:0, writes the record, logs its line and accepts until it fails; each
// connection is served by its own task. Starts on the async runtime and returns at once.
std::shared_ptr<CoordinationListener> start_flush_server_listener(AppHandle& app, CoordinationOptions options = {});

// The setup step: `start_flush_server_listener` with the product's values.
void flush_server_listener(AppHandle& app);

// Main thread: the window labelled "main", else any window that is not the overlay: un-minimize, show, focus.
void show_main_window(AppHandle& app);

}  // namespace talvenor
