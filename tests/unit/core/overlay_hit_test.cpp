/*
 * Checks how the overlay decides between taking the mouse and letting clicks through. A page
 * reports rectangles through a command, which filters and stores them. Each poll round then
 * converts the pointer to the window's logical coordinates, tests it against the list and may
 * answer with a switch. The poll keeps its state between rounds and takes its time as an argument,
 * so tests step through milliseconds without sleeping. The last fixture runs the commands through
 * the dispatcher against a fake app.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "core/app_lifecycle.h"
#include "core/core_state.h"
#include "core/overlay_hit.h"
#include "fakes/fake_app.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using Switch = OverlayHitPoll::Switch;
using Clock = std::chrono::steady_clock;

// Both sizes must be above 0 and below 900, with 900 itself refused. NaN fails such comparisons
// and drops out, while a negative position is fine.
TEST(OverlayHitRects, KeepsOnlySensibleSizes) {
  const double nan = std::nan("");
  std::vector<OverlayHitRect> in{{0, 0, 899.5, 10},   {0, 0, 900, 10},  {0, 0, 10, 900}, {0, 0, 0, 10},
                                 {0, 0, 10, -1},      {0, 0, nan, 10},  {-5, -5, 1, 1},  {1, 2, 3, 899.5}};
  EXPECT_EQ(keep_hit_rects(in), (std::vector<OverlayHitRect>{{0, 0, 899.5, 10}, {-5, -5, 1, 1}, {1, 2, 3, 899.5}}));
}

TEST(OverlayHitRects, EdgesAreIncluded) {
  std::vector<OverlayHitRect> r{{10, 10, 20, 20}};
  EXPECT_TRUE(hits_any({{30, 30}}, r));
  EXPECT_TRUE(hits_any({{10, 10}}, r));
  EXPECT_FALSE(hits_any({{30.01, 30}}, r));
  EXPECT_FALSE(hits_any({{9.99, 20}}, r));
  // The points are alternatives: one of them inside one rectangle is enough, and none inside means
  // no hit.
  EXPECT_FALSE(hits_any({{5, 5}, {50, 50}}, r));
  EXPECT_TRUE(hits_any({{5, 5}, {15, 15}}, r));
}

// The click-through region takes the pointer exactly where the hit test counts a hit: every pixel of a
// window, converted as the hit-test thread converts it, hits a listed rectangle if and only if it lies in
// the region (fractional edges and scales included).
TEST(OverlayHitRects, TheClickThroughRegionIsWhereThePointerHits) {
  const double nan = std::nan("");
  struct Case {
    std::vector<OverlayHitRect> rects;
    double scale;
  } cases[] = {
      {{{10, 10, 20, 20}}, 1},
      {{{10.5, 3.25, 7.3, 0.4}, {30, 30, 1, 1}}, 1},
      {{{10.5, 3.25, 7.3, 4.4}, {-3, -3, 6, 6}}, 2},
      {{{1.2, 1.2, 0.1, 0.1}, {20.1, 5.7, 9.9, 12.31}}, 1.25},
      {{{0, 0, 13.333, 7.777}, {nan, 0, 5, 5}, {4, 4, 0, 5}}, 3},
  };
  for (const auto& c : cases) {
    // The region uses half-open whole pixels while the hit test uses closed fractional edges. A
    // rectangle from 10 to 30 at scale 1 therefore covers 21 pixels, 10 through 30. One from 10.5
    // to 17.8 at scale 2 covers 21 through 35, since 36 / 2 = 18 lies outside.
    const auto region = click_through_region(c.rects, c.scale);
    // Starting below zero covers the rectangle that begins at -3, which reaches pixel -6 at scale
    // 2.
    for (int py = -10; py < 80; ++py)
      for (int px = -10; px < 80; ++px) {
        bool in_region = false;
        for (const auto& r : region)
          in_region |= r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height;
        ASSERT_EQ(in_region, hits_any({{px / c.scale, py / c.scale}}, c.rects))
            << "pixel " << px << "," << py << " at scale " << c.scale;
      }
  }
  EXPECT_TRUE(click_through_region({}, 1).empty());
  EXPECT_TRUE(click_through_region({{1.2, 1.2, 0.1, 0.1}}, 1).empty());  // holds no pixel
  // A scale of 0 gives an empty region, with no attempt to convert through it.
  EXPECT_TRUE(click_through_region({{1, 1, 5, 5}}, 0).empty());
}

struct PollTest : ::testing::Test {
  OverlayHitPoll poll;
  Clock::time_point t0 = Clock::now();
  std::vector<OverlayHitRect> rects{{100, 100, 50, 50}};
  // A null point becomes a null list, which means the pointer could not be read. A point outside
  // the rectangle, 100 to 150 each way, is a different case with a different outcome.
  Switch at(std::chrono::milliseconds ms, std::optional<HitPoint> p, Clock::duration age = 0ms) {
    std::optional<std::vector<HitPoint>> pts;
    if (p) pts = std::vector<HitPoint>{*p};
    return poll.round(pts, rects, age, t0 + ms);
  }
};

// The hold time counts from the first round that disagrees with the present state, and 64 ms
// itself is enough. Leaving works the same way: first seen outside at 96, so 140 is 44 ms in and
// 160 is exactly 64.
TEST_F(PollTest, SwitchesOnlyAfterTheHitHeldFor64ms) {
  HitPoint in{120, 120}, out{10, 10};
  EXPECT_EQ(at(0ms, in), Switch::None);
  EXPECT_EQ(at(48ms, in), Switch::None);
  EXPECT_EQ(at(63ms, in), Switch::None);
  EXPECT_EQ(at(64ms, in), Switch::Interactive);
  EXPECT_TRUE(poll.interactive());
  EXPECT_EQ(at(80ms, in), Switch::None);
  // Leaving: click-through 64 ms later, not at once.
  EXPECT_EQ(at(96ms, out), Switch::None);
  EXPECT_EQ(at(140ms, out), Switch::None);
  EXPECT_EQ(at(160ms, out), Switch::ClickThrough);
  EXPECT_FALSE(poll.interactive());
}

TEST_F(PollTest, AShortVisitNeverSwitches) {
  HitPoint in{120, 120}, out{10, 10};
  EXPECT_EQ(at(0ms, in), Switch::None);
  EXPECT_EQ(at(32ms, in), Switch::None);
  EXPECT_EQ(at(48ms, out), Switch::None);  // candidate cleared
  // If the visit that began at 0 still counted, this round would switch. The clock restarts here,
  // so 112 is only 48 ms in and 128 completes the hold.
  EXPECT_EQ(at(64ms, in), Switch::None);   // a fresh candidate
  EXPECT_EQ(at(112ms, in), Switch::None);
  EXPECT_EQ(at(128ms, in), Switch::Interactive);
}

// A list aged 1800 ms still counts and one aged 1810 ms does not. Staleness skips the 64 ms hold,
// because a page that no longer reports must not keep blocking clicks.
TEST_F(PollTest, StalenessLimitIsExclusiveAndAStaleListHitsNothing) {
  HitPoint in{120, 120};
  EXPECT_TRUE(poll.stale(1810ms));
  EXPECT_FALSE(poll.stale(1800ms));
  at(0ms, in, 1800ms);
  EXPECT_EQ(at(64ms, in, 1800ms), Switch::Interactive);
  // The page stopped reporting: at once click-through, and it stays so while the pointer rests there.
  EXPECT_EQ(at(80ms, in, 1810ms), Switch::ClickThrough);
  // The rounds run on to 400 ms, far past the hold time, with the pointer inside the rectangle. A
  // stale list must not even start a new candidate.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(at(std::chrono::milliseconds(96 + 16 * i), in, 2s), Switch::None);
}

TEST_F(PollTest, NoPointerMakesAnInteractiveOverlayClickThrough) {
  HitPoint in{120, 120};
  EXPECT_EQ(at(0ms, std::nullopt), Switch::None);
  at(16ms, in);
  EXPECT_EQ(at(80ms, in), Switch::Interactive);
  // An unreadable pointer also skips the hold: the switch comes 16 ms after the overlay became
  // interactive.
  EXPECT_EQ(at(96ms, std::nullopt), Switch::ClickThrough);
  EXPECT_EQ(at(112ms, std::nullopt), Switch::None);
}

// While the overlay lets clicks through, a stale or empty list cannot produce a hit, so reading
// the pointer would be wasted work.
TEST_F(PollTest, ThePointerIsNeededOnlyWhenItCanChangeTheOutcome) {
  const std::vector<OverlayHitRect> none;
  EXPECT_TRUE(poll.needs_pointer(rects, 0ms));
  EXPECT_FALSE(poll.needs_pointer(rects, 1810ms));
  EXPECT_FALSE(poll.needs_pointer(none, 0ms));
  // Once the overlay takes the mouse, every round needs the pointer: leaving must be noticed.
  // A pending switch needs the next rounds on time; a settled poll may rest.
  EXPECT_FALSE(poll.switch_pending());
  // The first round inside starts a candidate, which counts as pending until the switch at 64 ms
  // settles it.
  at(0ms, HitPoint{120, 120});
  EXPECT_TRUE(poll.switch_pending());
  EXPECT_EQ(at(64ms, HitPoint{120, 120}), Switch::Interactive);
  EXPECT_FALSE(poll.switch_pending());
  EXPECT_TRUE(poll.needs_pointer(none, 0ms));
  EXPECT_TRUE(poll.needs_pointer(rects, 1810ms));
}

// The checks run in a fixed order, pointer first, then window, then scale, and the first one that
// fails gives the error text.
TEST(OverlayCursor, ConvertsThroughTheCachedWindowAndScale) {
  FakeApp app;
  OverlayPollNative native;
  EXPECT_EQ(overlay_cursor_points(app, native).error(), "cursor position: the pointer cannot be read");
  app.set_cursor(PixelPoint{1000, 50});
  EXPECT_EQ(overlay_cursor_points(app, native).error(), "overlay hwnd not cached");
  native.window = reinterpret_cast<void*>(std::uintptr_t{7});
  native.webview = reinterpret_cast<void*>(std::uintptr_t{7});
  // The origin is subtracted before the division by the scale: 1000 - 700 = 300, then 300 / 1.5.
  app.set_window_origin(7, PixelPoint{700, 0});
  native.scale = 1.5;
  auto pts = overlay_cursor_points(app, native);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 1u);
  EXPECT_DOUBLE_EQ((*pts)[0].x, 200);  // 300 physical pixels at scale 1.5
  EXPECT_DOUBLE_EQ((*pts)[0].y, 50 / 1.5);
  // Zero is the mark for "no scale cached yet", so it is refused before it can be used as a
  // divisor.
  native.scale = 0;
  EXPECT_EQ(overlay_cursor_points(app, native).error(), "overlay scale not cached");
}

// The command's argument reader, through the dispatcher.
struct HitCommandTest : ::testing::Test {
  void SetUp() override {
    // The command finds the list in the registry under this name, and the fixture holds the same
    // object to look at what was stored.
    app.registry.manage(regions, "OverlayHitRegions");
    app.add_window("overlay");
  }
  Reply call(json args, std::string name = "update_overlay_hit_regions") {
    std::optional<Reply> out;
    CommandCall c{std::move(name), std::move(args), false, &app, "overlay", [&](Reply r) { out = std::move(r); }};
    EXPECT_TRUE(dispatch_ipc_command(c));
    // A command that never answers comes back as a failure, so the test fails on a comparison and
    // does not read an empty optional.
    return out.value_or(Reply::failure("no reply"));
  }
  FakeApp app;
  std::shared_ptr<OverlayHitRegions> regions = std::make_shared<OverlayHitRegions>();
};

// A rectangle may be an array in the order x, y, w, h or an object with those keys, and extra keys
// such as id are ignored. The one with w at 900 is dropped by the size filter without failing the
// call.
TEST_F(HitCommandTest, ReadsBothFormsAndStores) {
  Reply r = call({{"regions", json::array({json::array({1, 2, 3, 4}), {{"x", 5}, {"y", 6.5}, {"w", 7}, {"h", 8}, {"id", "a"}},
                                            {{"x", 0}, {"y", 0}, {"w", 900}, {"h", 8}}})}});
  ASSERT_EQ(r.kind, Reply::Kind::Value) << r.error;
  EXPECT_EQ(regions->rects, (std::vector<OverlayHitRect>{{1, 2, 3, 4}, {5, 6.5, 7, 8}}));
  // Each call replaces the whole list, so an empty array is how a page clears it.
  r = call({{"regions", json::array()}});
  EXPECT_EQ(r.kind, Reply::Kind::Value);
  EXPECT_TRUE(regions->rects.empty());
}

TEST_F(HitCommandTest, ThePagesListStaysCurrentUntilThePageIsGone) {
  ASSERT_EQ(call({{"regions", json::array({json::array({1, 2, 3, 4})})}}).kind, Reply::Kind::Value);
  EXPECT_TRUE(regions->held);  // not aged: the page sends a new list on every change, not the same one again
  // Only the overlay's own page takes its list away with it.
  for (auto label : {"main", "overlay"}) {
    WindowEvent gone{WindowEvent::Kind::PageGone, label};
    on_window_event(app, gone);
  }
  EXPECT_TRUE(regions->rects.empty());
  EXPECT_FALSE(regions->held);
}

// All entries are read before anything is stored, so one bad entry leaves the earlier list
// untouched. With several fields absent, the error names the first in the order x, y, w, h: an
// entry holding only y and h reports x, not w.
TEST_F(HitCommandTest, RefusalsUseTheReaderTextsAndKeepTheList) {
  store_hit_regions(*regions, {{1, 1, 1, 1}});
  const std::string pre = "invalid args `regions` for command `update_overlay_hit_regions`: ";
  struct Case {
    json regions;
    std::string error;
  } cases[] = {
      {json::array({{{"x", 1}, {"y", 2}, {"w", 3}}}), "missing field `h`"},
      {json::array({{{"y", 2}, {"h", 3}}}), "missing field `x`"},
      {json::array({json::array({1, 2, 3})}), "invalid length 3, expected struct OverlayHitRect with 4 elements"},
      {json::array({json::array({1, 2, 3, 4, 5})}), "invalid length 5, expected fewer elements in array"},
      {json::array({"box"}), "invalid type: string \"box\", expected struct OverlayHitRect"},
      {json::array({nullptr}), "invalid type: null, expected struct OverlayHitRect"},
      {json::array({json::array({1, "2", 3, 4})}), "invalid type: string \"2\", expected f64"},
      {json::array({{{"x", true}, {"y", 2}, {"w", 3}, {"h", 4}}}), "invalid type: boolean `true`, expected f64"},
      {json::object(), "invalid type: map, expected a sequence"},
      {nullptr, "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    Reply r = call({{"regions", c.regions}});
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.regions;
    EXPECT_EQ(r.error, pre + c.error);
  }
  EXPECT_EQ(regions->rects, (std::vector<OverlayHitRect>{{1, 1, 1, 1}}));
}

// The target comes from the window label in the call, not from an argument, so a page can only
// change its own window this way.
TEST_F(HitCommandTest, SetIgnoreMouseActsOnTheCallingWindow) {
  auto& w = *app.windows["overlay"];
  EXPECT_EQ(call({{"ignore", true}}, "set_ignore_mouse").kind, Reply::Kind::Value);
  EXPECT_TRUE(w.ignore_cursor);
  EXPECT_EQ(call({{"ignore", false}}, "set_ignore_mouse").kind, Reply::Kind::Value);
  EXPECT_FALSE(w.ignore_cursor);
}

TEST_F(HitCommandTest, ViewportSetupPlacesShowsAndMakesClickThrough) {
  auto& w = *app.windows["overlay"];
  EXPECT_EQ(call(json::object(), "setup_overlay_viewport").kind, Reply::Kind::Value);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.ignore_cursor);
  EXPECT_EQ(w.outer.width, 456);
  // The reference w points into the entry erased here and must not be used below. Without an
  // overlay each of these commands answers null, not an error.
  app.windows.erase("overlay");
  for (const char* name : {"setup_overlay_viewport", "reposition_overlay", "reaffirm_overlay_topmost_cmd", "focus_overlay"}) {
    Reply r = call(json::object(), name);
    EXPECT_EQ(r.kind, Reply::Kind::Value) << name;
    EXPECT_TRUE(r.value.is_null()) << name;
  }
}

}  // namespace
}  // namespace talvenor
