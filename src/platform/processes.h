#pragma once
// The other running processes, as the single-launch rule needs them: who runs the same executable,
// and ending one at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"

namespace talvenor {

struct ProcessTable {
  virtual ~ProcessTable() = default;
  virtual std::uint32_t own_pid() = 0;
  // The running executable's path as the system reports it for this process.
  virtual Result<std::string> own_executable() = 0;
  // The live processes of this user, other than `skip_pid`, that run the file `executable` names, in
  // ascending id order. Processes whose executable cannot be read are left out.
  virtual std::vector<std::uint32_t> processes_running(const std::string& executable, std::uint32_t skip_pid) = 0;
  // True when both paths name the same file (links resolved); false when either cannot be resolved.
  virtual bool same_executable(const std::string& a, const std::string& b) = 0;
  // Ends the process at once. False when the system refused (or it is already gone).
  virtual bool terminate(std::uint32_t pid) = 0;
};

// Wiring: the program installs the real table at start-up, tests install their own.
void install_process_table(std::shared_ptr<ProcessTable> table);
// The installed table, or null.
std::shared_ptr<ProcessTable> installed_process_table();

}  // namespace talvenor
