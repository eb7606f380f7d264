// Start-up cost of the single-launch rule when no other copy runs: the /proc scan of every process of
// the machine (the rule's list), and the whole rule (the scan plus the first termination round, which
// scans again and ends nothing).
//   build/bench_single_launch [runs]
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/single_launch.h"
#include "platform/linux/proc_processes.h"

using namespace talvenor;

namespace {
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
int count_processes() {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    ::closedir(d);
  }
  return n;
}
}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
  auto table = make_proc_process_table();
  install_process_table(table);
  const auto exe = table->own_executable();
  if (!exe) {
    std::fprintf(stderr, "no executable path: %s\n", exe.error().c_str());
    return 1;
  }
  std::vector<double> scan, rule;
  std::size_t found = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    found = list_other_instances(*table, table->own_pid(), exe.value()).size();
    auto t1 = std::chrono::steady_clock::now();
    enforce_single_launch({"bench_single_launch"});
    auto t2 = std::chrono::steady_clock::now();
    scan.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rule.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("{\"processes\": %d, \"other_copies\": %zu, \"runs\": %d, \"scan_median_ms\": %.3f, "
              "\"scan_max_ms\": %.3f, \"rule_median_ms\": %.3f, \"rule_max_ms\": %.3f}\n",
              count_processes(), found, runs, median(scan), *std::max_element(scan.begin(), scan.end()), median(rule),
              *std::max_element(rule.begin(), rule.end()));
  return 0;
}
