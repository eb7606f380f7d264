#pragma once
#include <memory>

#include "platform/processes.h"

namespace talvenor {
// The process table read from /proc: executables from each process's `exe` link (a file replaced since
// the process started still counts as the same path), owners from the real user id, zombies left out;
// ending a process is SIGKILL.
std::shared_ptr<ProcessTable> make_proc_process_table();
}  // namespace talvenor
