#pragma once
#include <string>

namespace talvenor {
// The program's path as it was when the process started (read from /proc/self/exe on the first call,
// which `main` makes first thing: after an update has replaced the file, /proc/self/exe names a deleted
// file, while this keeps naming the installed program).
const std::string& recorded_executable_path();
// Marks every open descriptor above standard error close-on-exec, before the process replaces itself.
void close_descriptors_on_exec();
}  // namespace talvenor
