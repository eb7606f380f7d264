#pragma once
// One Talvenor at a time: before anything else starts, a launch hands a deep link to a running copy and
// exits, or asks every earlier copy to flush its data and ends them. The newest launch wins.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace talvenor {

struct ProcessTable;

struct SingleLaunchDurations {
  std::chrono::milliseconds connect{800};
  std::chrono::milliseconds flush_read{15000};
  std::chrono::milliseconds hand_off_read{3000};
  std::chrono::milliseconds write{2000};
  std::chrono::milliseconds round_wait{4000};
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds round_pause{200};
  int rounds = 3;
};

// What the rule works with; the defaults are the program's own.
struct SingleLaunchEnv {
  ProcessTable* processes = nullptr;  // default: the installed table
  // The folder whose "instance-coordination.json" is read; default: the application data directory.
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<void(int)> exit;  // default: flush the standard streams and end the process
  SingleLaunchDurations durations;
};

// The rule, run first by `run`. May end the process with exit code 0 after a deep-link hand-off.
void enforce_single_launch(const std::vector<std::string>& args, SingleLaunchEnv env = {});

// The executable path read by the rule at start-up (the path a restart starts again); none before the
// rule ran or when it could not be read.
std::optional<std::string> launch_executable_path();

// The first argument that begins with "talvenor://" (exact, case-sensitive), unchanged.
std::optional<std::string> find_deep_link_arg(const std::vector<std::string>& args);

std::vector<std::uint32_t> list_other_instances(ProcessTable& table, std::uint32_t own_pid, const std::string& exe);
bool wait_for_instances_exit(ProcessTable& table, std::uint32_t own_pid, const std::string& exe,
                             std::chrono::milliseconds limit, std::chrono::milliseconds poll);
// Ends every other instance; logs each and returns how many the system ended.
int terminate_instances(ProcessTable& table, std::uint32_t own_pid, const std::string& exe);

// The port of `pid`'s coordination endpoint and its token, from the record in `dir`; none when the
// record is missing, invalid, names another process or has no token.
struct InstanceEndpoint {
  std::uint16_t port = 0;
  std::string token;
};
std::optional<InstanceEndpoint> find_instance_flush_port(const std::filesystem::path& dir, std::uint32_t pid);

// Asks `pid` to flush; the outcome is only logged. True when it answered "200 OK".
bool request_instance_flush(const std::filesystem::path& dir, std::uint32_t pid, const SingleLaunchDurations& d);
// Hands the link to `pid`; the outcome is only logged. True when it answered "200 OK".
bool hand_off_deep_link(const std::filesystem::path& dir, std::uint32_t pid, const std::string& link,
                        const SingleLaunchDurations& d);

}  // namespace talvenor
