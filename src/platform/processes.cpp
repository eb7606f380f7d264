/*
 * Guards one replaceable, program-wide process table with a mutex.
 */
#include "platform/processes.h"

#include <mutex>

namespace talvenor {
namespace {
std::mutex g_mu;
std::shared_ptr<ProcessTable>& slot() {
  // Never deleted, so destructors running at exit can still reach it.
  static auto* table = new std::shared_ptr<ProcessTable>;  // lives for the whole process
  return *table;
}
}  // namespace

void install_process_table(std::shared_ptr<ProcessTable> table) {
  std::lock_guard lock(g_mu);
  slot() = std::move(table);
}

std::shared_ptr<ProcessTable> installed_process_table() {
  std::lock_guard lock(g_mu);
  // The caller's copy keeps this table alive if another is installed meanwhile.
  return slot();
}

}  // namespace talvenor
