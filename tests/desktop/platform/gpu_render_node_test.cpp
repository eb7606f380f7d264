// Whether the shell finds a GPU render node, on real folders: the shell lets WebKit paint with the CPU
// when there is none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/gtk_shell.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

TEST(GpuRenderNode, FoundOnlyWhenTheFolderHoldsARenderNode) {
  struct Case {
    const char* what;
    bool make_folder;
    std::vector<std::string> entries;
    bool expected;
  };
  const Case cases[] = {
      {"no folder (no DRM device at all)", false, {}, false},
      {"empty folder", true, {}, false},
      {"a display card without a render node", true, {"card0", "by-path"}, false},
      {"a render node", true, {"card0", "renderD128"}, true},
      {"a render node of a second GPU only", true, {"renderD129"}, true},
  };
  const fs::path base = fs::temp_directory_path() / ("talvenor-dri-" + std::to_string(getpid()));
  for (const auto& c : cases) {
    fs::remove_all(base);
    if (c.make_folder) fs::create_directories(base);
    for (const auto& e : c.entries) std::ofstream(base / e) << "";
    EXPECT_EQ(gpu_render_node_present(base), c.expected) << c.what;
  }
  fs::remove_all(base);
}

// Without a GPU, WebKit paints with the CPU instead of Mesa's software OpenGL, and opaque pages without
// compositing (the transparent overlay keeps it: WebKit 2.50 without it leaves on the overlay what the page
// stops drawing). With a GPU nothing changes.
TEST(GpuRenderNode, PaintingSetupPaintsWithTheCpuWithoutAGpu) {
  const PaintingSetup gpu = painting_setup(true);
  EXPECT_TRUE(gpu.compositing);
  EXPECT_TRUE(gpu.environment.empty());

  const PaintingSetup cpu = painting_setup(false);
  EXPECT_FALSE(cpu.compositing);
  ASSERT_EQ(cpu.environment.size(), 1u);
  EXPECT_STREQ(cpu.environment[0].first, "WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  EXPECT_STREQ(cpu.environment[0].second, "1");
}

}  // namespace
}  // namespace talvenor
