// A loopback suite whose stand-in backend cannot start must not pass silently: on a developer's machine
// its tests say "skipped", under CI they fail. Runs this test binary again with no `node` on PATH.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct ChildRun {
  int exit_code = -1;
  std::string output;
};

ChildRun run_loopback_test_without_node(bool ci) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string env = ci ? "env -i CI=true PATH=/nonexistent" : "env -i PATH=/nonexistent";
  const std::string cmd =
      env + " '" + self + "' --gtest_filter=AiWsLoopback.ConnectsAuthenticatesAndComesReady 2>&1";
  ChildRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) r.output += buf.data();
  const int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(MissingStandin, IsASkipOnADevelopersMachineAndAFailureUnderCi) {
  const ChildRun dev = run_loopback_test_without_node(false);
  EXPECT_EQ(dev.exit_code, 0) << dev.output;
  EXPECT_NE(dev.output.find("[  SKIPPED ] 1 test"), std::string::npos) << dev.output;
  EXPECT_EQ(dev.output.find("[  PASSED  ] 1 test"), std::string::npos) << dev.output;

  const ChildRun ci = run_loopback_test_without_node(true);
  EXPECT_NE(ci.exit_code, 0) << ci.output;
  EXPECT_NE(ci.output.find("prerequisite missing"), std::string::npos) << ci.output;
  EXPECT_NE(ci.output.find("[  FAILED  ] 1 test"), std::string::npos) << ci.output;
}

}  // namespace
