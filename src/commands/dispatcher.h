#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "commands/command.h"

namespace talvenor {

enum class CommandKind { Sync, Async };

// One named command: sync commands run on the main thread inside the dispatch call; async ones run as a
// task of the async runtime. The handler reads its arguments from the invocation and returns the reply
// (or Reply::deferred() after taking the responder).
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  Reply (*handler)(Invocation&);
};

// The fixed command table, built from every subsystem's list (see command_table.cpp).
std::span<const CommandEntry> command_table();

// Finds a command by its exact name; names of other lengths are never compared. Null when unknown.
const CommandEntry* find_command(std::string_view name);

// Hands the call to its command and returns true, or returns false (leaving the call untouched) when
// the name is not a command; the shell then rejects it with "Command {} not found".
bool dispatch_ipc_command(CommandCall& call);

// Runs one entry with a call (used by the dispatcher and by tests).
void run_command(const CommandEntry& entry, CommandCall call);

}  // namespace talvenor
