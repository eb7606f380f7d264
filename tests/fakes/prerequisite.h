#pragma once
// A test whose prerequisite (the stand-in backend, the test desktop, a tool) is missing is skipped on a
// developer's machine, but fails under CI (CI=true): there a skip would hide that the suite never ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace talvenor::testing {
inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}
}  // namespace talvenor::testing

#define SKIP_WITHOUT_PREREQUISITE(why)                                                   \
  do {                                                                                   \
    if (::talvenor::testing::running_under_ci()) FAIL() << "prerequisite missing: " << why; \
    GTEST_SKIP() << why;                                                                 \
  } while (false)
