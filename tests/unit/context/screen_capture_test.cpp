/*
 * Follows a screen image through scaling, JPEG encoding and Base64, and checks the processor
 * setting that gates a capture. Tables for size and Base64 come first; the fixture then installs a
 * fake screen, and its tests change the image or the settings and read the result. Captured text
 * is decoded again with OpenSSL and stb_image, so the checks do not rest on the program's own
 * encoder. The screen source is process-wide, so the fixture takes it out after each test.
 */
#include "context/screen_capture.h"

#include <openssl/evp.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "fakes/fake_accessibility.h"
#include "unit/settings/settings_fixture.h"

namespace talvenor {
namespace {

using testing::FakeScreen;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Decodes Base64 and then the JPEG: width, height and the first pixel.
struct Decoded {
  int width = 0, height = 0;
  std::array<int, 3> first{};
};
std::optional<Decoded> decode(const std::string& b64) {
  // Four characters decode to at most three bytes, so a buffer as long as the text is more than
  // enough.
  std::vector<unsigned char> raw(b64.size());
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; JPEG readers ignore what follows the image.
  int w = 0, h = 0, comp = 0;
  // The last argument asks for three channels whatever the file holds, so px[0] to px[2] are red,
  // green and blue.
  unsigned char* px = stbi_load_from_memory(raw.data(), n, &w, &h, &comp, 3);
  if (!px) return std::nullopt;
  Decoded d{w, h, {px[0], px[1], px[2]}};
  stbi_image_free(px);
  return d;
}

// The longer side is capped at 896 and the other follows in proportion, rounded to nearest:
// 1280x1024 gives 1024 * 896 / 1280 = 716.8, so 717. Images within the cap are not enlarged, and a
// side is at least 1: 5000x2 would otherwise give 0.36.
TEST(ScreenCapture, TargetSizes) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {
      {1920, 1080, 896, 504}, {1080, 1920, 504, 896}, {3440, 1440, 896, 375}, {1280, 1024, 896, 717},
      {800, 600, 800, 600},   {5000, 2, 896, 1},      {896, 896, 896, 896},   {1000, 1000, 896, 896},
      {2, 5000, 1, 896},      {897, 10, 896, 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(screen_target_size(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
}

TEST(ScreenCapture, Base64) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(encode_base64(bytes(c.in)), c.out) << c.in;
  // Long input: one line, no breaks.
  std::string long_in(1000, 'a');
  // 1000 bytes make 333 full groups of three and one partial group, 334 in all, at four characters
  // each: 1336.
  const std::string enc = encode_base64(bytes(long_in));
  EXPECT_EQ(enc.size(), 1336u);
  EXPECT_EQ(enc.find('\n'), std::string::npos);
}

class ScreenCaptureTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    install_screen_source(screen);
  }
  void TearDown() override {
    install_screen_source(nullptr);
    SettingsTest::TearDown();
  }
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
};

TEST_F(ScreenCaptureTest, CapturesScaledJpeg) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {{1920, 1080, 896, 504}, {1080, 1920, 504, 896}, {800, 600, 800, 600}};
  for (const auto& c : cases) {
    screen->image = FakeScreen::solid(c.w, c.h, 200, 30, 90);
    auto b64 = capture_screen_jpeg_base64();
    ASSERT_TRUE(b64) << c.w;
    EXPECT_EQ(b64->find('\n'), std::string::npos);
    EXPECT_EQ(b64->size() % 4, 0u);
    auto d = decode(*b64);
    ASSERT_TRUE(d) << c.w;
    EXPECT_EQ(d->width, c.tw);
    EXPECT_EQ(d->height, c.th);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d->first[i], (std::array<int, 3>{200, 30, 90})[i], 6) << "colour kept";
  }
}

TEST_F(ScreenCaptureTest, FailuresGiveNothing) {
  screen->image.reset();
  EXPECT_EQ(capture_screen_jpeg_base64(), std::nullopt);
  screen->image = RgbImage{0, 10, {}};
  EXPECT_EQ(capture_screen_jpeg_base64(), std::nullopt);
  // 10 x 10 pixels at three bytes each need 300 bytes, and here are 5; encoding them would read
  // past the end.
  screen->image = RgbImage{10, 10, std::vector<std::uint8_t>(5)};  // fewer pixels than its size
  EXPECT_EQ(capture_screen_jpeg_base64(), std::nullopt);
  install_screen_source(nullptr);
  EXPECT_EQ(capture_screen_jpeg_base64(), std::nullopt);
}

TEST_F(ScreenCaptureTest, OnlyWithTheEnhancedProcessor) {
  set_active("u1");
  screen->image = FakeScreen::solid(100, 50, 0, 0, 0);
  struct Case {
    const char* settings;
    bool captures;
  } cases[] = {
      {R"({"processor":"Enhanced"})", true},
      {R"({"processor":"ENHANCED"})", true},
      {R"({"processor":"Standard"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    write(user_dir("u1") / "settings.json", c.settings);
    // The fake counts its captures; starting from zero shows that a refused call does not even ask
    // for the screen image.
    screen->captures = 0;
    ::testing::internal::CaptureStdout();
    auto got = inspect_screen_capture(app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.has_value(), c.captures) << c.settings;
    EXPECT_EQ(screen->captures, c.captures ? 1 : 0) << c.settings;
    EXPECT_EQ(out.find("[CTX] inspect_screen blocked — Enhanced processor required") != std::string::npos,
              !c.captures)
        << c.settings;
  }
}

}  // namespace
}  // namespace talvenor
