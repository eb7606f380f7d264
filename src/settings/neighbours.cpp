#include "settings/neighbours.h"

#include <array>
#include <mutex>

namespace talvenor {
namespace {
std::mutex g_mu;
std::array<NeighbourOp, static_cast<std::size_t>(Neighbour::kCount)> g_ops;
}  // namespace

void install_neighbour(Neighbour which, NeighbourOp op) {
  std::lock_guard lock(g_mu);
  g_ops[static_cast<std::size_t>(which)] = std::move(op);
}

void call_neighbour(Neighbour which, AppHandle& app) {
  NeighbourOp op;
  {
    std::lock_guard lock(g_mu);
    op = g_ops[static_cast<std::size_t>(which)];
  }
  if (op) op(app);
}

void reset_neighbours() {
  std::lock_guard lock(g_mu);
  for (auto& op : g_ops) op = nullptr;
}

}  // namespace talvenor
