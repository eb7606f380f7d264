/*
 * Plays the tray's host through fakes: build_tray hands a configuration to the installed backend,
 * and the tests read it back from backend->last. They then call the icon's own handlers to act as
 * clicks and menu choices, and look at the fake windows' ops and the app's exit code for the
 * outcome. The backend has to be installed before build_tray runs. It and the built tray live
 * outside the fixture, so both are removed after each test.
 */
#include <gtest/gtest.h>

#include "core/app_lifecycle.h"
#include "core/tray.h"
#include "fakes/fake_app.h"
#include "fakes/fake_tray.h"

namespace talvenor {
namespace {

using testing::FakeApp;
using testing::FakeTrayBackend;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main = &app.add_window("main");
    overlay = &app.add_window("overlay");
    install_tray_backend(backend);
  }
  void TearDown() override {
    reset_tray();
    install_tray_backend(nullptr);
  }
  FakeApp app;
  testing::FakeWindow* main = nullptr;
  testing::FakeWindow* overlay = nullptr;
  std::shared_ptr<FakeTrayBackend> backend = std::make_shared<FakeTrayBackend>();
};

TEST_F(TrayTest, BuiltHiddenWithTheDefaultIconTooltipAndMenu) {
  build_tray(app);
  ASSERT_NE(backend->last, nullptr);
  auto& icon = *backend->last;
  EXPECT_EQ(icon.config.id, "talvenor-tray");
  EXPECT_EQ(icon.config.tooltip, "Talvenor");
  // Exactly one change, to false: the build hides the icon explicitly and never shows it first.
  EXPECT_EQ(icon.visibility_changes, std::vector<bool>{false});
  EXPECT_EQ(tray_icon("talvenor-tray"), backend->last);
  EXPECT_EQ(tray_icon("other"), nullptr);
  // The host reports no icon clicks: the left click's action is in the menu, before the quit item.
  ASSERT_EQ(icon.config.items.size(), 2u);
  EXPECT_EQ(icon.config.items[0].id, "tray-show");
  EXPECT_EQ(icon.config.items[1].id, "tray-quit");
  EXPECT_EQ(icon.config.items[1].text, "Quit Talvenor");
  EXPECT_TRUE(icon.config.items[1].enabled);
  // No candidate file exists: the default window icon, given to both windows too.
  EXPECT_EQ(backend->tried, tray_icon_candidates());
  EXPECT_EQ(icon.config.image.width, 32);
  EXPECT_EQ(icon.config.image.rgba, app.ctx.default_icon_rgba);
  EXPECT_EQ(main->icon.rgba, app.ctx.default_icon_rgba);
  EXPECT_EQ(overlay->icon.rgba, app.ctx.default_icon_rgba);
}

TEST_F(TrayTest, FirstUsableCandidateWinsAndHostsWithClicksGetOneItem) {
  auto candidates = tray_icon_candidates();
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_TRUE(candidates[0].ends_with("/icons/icon.ico"));
  EXPECT_TRUE(candidates[3].ends_with("/icons/icon.png"));
  // Candidates 0 and 1 have no file, so number 2 must win over number 3. The widths tell them
  // apart: 2 x 1 pixels take 8 RGBA bytes, 1 x 1 takes 4.
  backend->files[candidates[2]] = IconImage{2, 1, std::vector<unsigned char>(8, 7)};
  backend->files[candidates[3]] = IconImage{1, 1, std::vector<unsigned char>(4, 9)};
  // Must be set before build_tray, which picks the menu items: with clicks reported, the left
  // click can show the window and tray-show is left out.
  backend->icon_clicks = true;
  build_tray(app);
  EXPECT_EQ(backend->last->config.image.width, 2);
  EXPECT_EQ(main->icon.width, 2);
  ASSERT_EQ(backend->last->config.items.size(), 1u);
  EXPECT_EQ(backend->last->config.items[0].id, "tray-quit");
}

TEST_F(TrayTest, NoImageOrAFailedMenuLeavesNoTray) {
  app.ctx.default_icon_rgba.clear();
  build_tray(app);
  EXPECT_EQ(tray_icon(kTrayId), nullptr);
  EXPECT_EQ(backend->last, nullptr);

  // A second app, because the first one's default icon was cleared and would stop the build before
  // the menu stage.
  FakeApp other;
  other.add_window("main");
  backend->error = TrayBuildError{TrayBuildError::Stage::Menu, "no menu"};
  ::testing::internal::CaptureStderr();
  build_tray(other);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[Tray] menu failed: no menu"), std::string::npos);
  EXPECT_EQ(tray_icon(kTrayId), nullptr);
}

TEST_F(TrayTest, LeftReleaseRestoresMainAndHidesTheIcon) {
  build_tray(app);
  auto& icon = *backend->last;
  icon.set_visible(true);
  main->minimized = true;
  using E = TrayIconEvent;
  for (E ev : {E{E::Kind::Click, E::Button::Right, E::State::Up}, E{E::Kind::Click, E::Button::Left, E::State::Down},
               E{E::Kind::DoubleClick, E::Button::Left, E::State::Up}, E{E::Kind::Enter}, E{E::Kind::Move}})
    icon.handlers.on_icon(ev);
  // Building the tray may already have logged "icon" on main, so that entry is allowed; anything
  // more means one of the five events acted.
  EXPECT_TRUE(main->ops.empty() || main->ops == std::vector<std::string>{"icon"});
  EXPECT_TRUE(icon.visible);
  main->ops.clear();
  icon.handlers.on_icon(E{E::Kind::Click, E::Button::Left, E::State::Up});
  EXPECT_EQ(main->ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_FALSE(icon.visible);
}

TEST_F(TrayTest, MenuShowRestoresAndQuitClosesTheOverlayAndExitsWithZero) {
  build_tray(app);
  auto& icon = *backend->last;
  icon.set_visible(true);
  main->ops.clear();
  icon.handlers.on_menu("tray-show");
  EXPECT_EQ(main->ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_FALSE(icon.visible);
  // Menu ids are matched exactly: a different case must not quit. With no exit code set after
  // this, the 0 below can only come from tray-quit.
  icon.handlers.on_menu("TRAY-QUIT");
  icon.handlers.on_menu("other");
  EXPECT_FALSE(app.exit_code);
  EXPECT_FALSE(overlay->closed);
  icon.handlers.on_menu("tray-quit");
  EXPECT_TRUE(overlay->closed);
  EXPECT_EQ(app.exit_code, 0);
}

}  // namespace
}  // namespace talvenor
