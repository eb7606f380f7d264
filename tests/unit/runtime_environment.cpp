// Stops the async runtime's workers after the last test, so the process ends without live threads.
#include <gtest/gtest.h>

#include "lib/runtime.h"

namespace {
struct RuntimeEnvironment : ::testing::Environment {
  void TearDown() override { talvenor::shutdown_runtime(); }
};
const auto* const kRuntimeEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);
}  // namespace
