/*
 * Finds the table entry for a command name and runs its handler with the call. The first lookup
 * that needs it sorts the command table into an index by name length, which later lookups share.
 * On a hit, dispatch_ipc_command moves the call into run_command, which answers at once for a sync
 * entry and from a spawned task otherwise.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <memory>

#include "lib/log.h"
#include "lib/runtime.h"

namespace talvenor {
namespace {

constexpr std::size_t kMinName = 9;
constexpr std::size_t kMaxName = 29;

// Entries grouped by name length, so that a lookup compares only names of the same length.
struct LengthIndex {
  std::vector<const CommandEntry*> by_len[kMaxName + 1];
  LengthIndex() {
    for (const auto& e : command_table()) {
      // The length is used as an array index below, so a 30-character name would fall outside
      // by_len.
      if (e.name.size() < kMinName || e.name.size() > kMaxName) {
        log_err(fmt::format("[Talvenor] command name out of range: {}", e.name));
        continue;
      }
      by_len[e.name.size()].push_back(&e);
    }
  }
};

const LengthIndex& index() {
  static const LengthIndex idx;
  return idx;
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const CommandEntry* e : index().by_len[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

void run_command(const CommandEntry& entry, CommandCall call) {
  if (entry.kind == CommandKind::Sync) {
    Invocation inv(std::move(call));
    inv.answer(entry.handler(inv));
    return;
  }
  // The task can outlive this call, so it shares ownership of the invocation.
  auto inv = std::make_shared<Invocation>(std::move(call));
  auto handler = entry.handler;
  spawn([inv, handler] { inv->answer(handler(*inv)); });
}

bool dispatch_ipc_command(CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  run_command(*entry, std::move(call));
  return true;
}

}  // namespace talvenor
