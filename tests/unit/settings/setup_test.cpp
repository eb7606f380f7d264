/*
 * Tests what happens between process start and a running app: the start-up settings, the order of
 * the setup steps, the development environment file and the move of data from older folders. The
 * steps are replaceable functions in setup_steps(), so a test puts in recorders or failing
 * versions and then runs setup_app() on the fake app. Settings reach it through files in the
 * fixture's temporary directory, and results are read from the fake windows, shared flags and
 * captured output.
 */
#include "core/app_lifecycle.h"
#include "core/core_state.h"
#include "core/setup_steps.h"
#include "settings/migration.h"
#include "settings_fixture.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

class SetupTest : public SettingsTest {
 protected:
  void TearDown() override {
    // The steps are process-wide and may hold lambdas that refer to a finished test's locals, so
    // they are put back to their defaults before the next test.
    setup_steps() = SetupSteps{};
    SettingsTest::TearDown();
  }
};

TEST_F(SetupTest, StartupSettingsApplication) {
  // The resolver picks the wanted device when it is connected, else the default.
  setup_steps().resolve_input_device = [](const std::optional<std::string>& wanted) -> std::optional<std::string> {
    if (wanted == "usb-mic") return wanted;
    return "default-mic";
  };
  // A value of the wrong type counts as absent: the string "true" leaves the tray off, "false"
  // leaves hold on, and a device id of 7 falls back to the default microphone. An array in place
  // of the object gives the defaults throughout.
  struct Case {
    std::optional<json> settings;
    bool tray, hold;
    std::optional<bool> recent, scratch;  // cache entries after (both start as true)
    std::string mic;
  } cases[] = {
      {std::nullopt, false, true, true, true, "default-mic"},
      {json::parse(R"({"minimizeToTray":true,"holdToRecord":false,"micDeviceId":"usb-mic",
                       "indexRecentInteractions":false,"indexScratchpad":false})"),
       true, false, false, false, "usb-mic"},
      {json::parse(R"({"minimizeToTray":"true","holdToRecord":"false","micDeviceId":"gone-mic"})"), false, true, true,
       true, "default-mic"},
      {json::parse(R"({"micDeviceId":7,"indexScratchpad":false})"), false, true, true, false, "default-mic"},
      {json::parse(R"([true])"), false, true, true, true, "default-mic"},
  };
  for (const auto& c : cases) {
    auto tray = app.state<TraySettings>();
    // The tray and hold flags start as the opposite of their defaults (off and on). A default that
    // was written can thus be told from a flag that was left alone.
    tray->minimize_to_tray.store(true);
    hold_to_record_flag.store(false);
    voice_settings_cache().index_recent_interactions.set(true);
    voice_settings_cache().index_scratchpad.set(true);
    MicSelection mic;
    MicDeviceChannel devices;
    apply_startup_settings(app, c.settings, mic, devices);
    std::string label = c.settings ? c.settings->dump() : "none";
    EXPECT_EQ(tray->minimize_to_tray.load(), c.settings ? c.tray : true) << label;  // no settings: untouched
    EXPECT_EQ(hold_to_record_flag.load(), c.settings ? c.hold : false) << label;
    EXPECT_EQ(voice_settings_cache().index_recent_interactions.get(), c.recent) << label;
    EXPECT_EQ(voice_settings_cache().index_scratchpad.get(), c.scratch) << label;
    EXPECT_EQ(mic.device_id, c.mic) << label;
    // With no time to wait, this finds the device only if apply_startup_settings() sent it before
    // returning, which it must do even when there are no settings.
    auto sent = devices.recv_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(sent) << label;
    EXPECT_EQ(*sent, c.mic) << label;
  }
}

TEST_F(SetupTest, SetupHookRunsItsStepsAndReadsTheActiveUsersFile) {
  std::vector<std::string> order;
  auto& s = setup_steps();
  // `name` is captured by value because the parameter is gone once rec() returns, while `order` is
  // shared by reference and outlives the setup_app() call.
  auto rec = [&](const char* name) { return [&order, name](AppHandle&) { order.push_back(name); }; };
  s.register_app_user_model_id = rec("toast");
  s.reconcile_release_info_seed = rec("seed");
  s.apply_pending_post_update = rec("apply");
  s.clear_stale_pending_post_update = rec("stale");
  s.refresh_release_info_at_startup = rec("refresh");
  s.clear_orphan_update_session = rec("orphan");
  // Fails on purpose: the steps from "tray" onwards must still run, and the reason must show up in
  // the error output.
  s.register_deep_links = [&](AppHandle&) -> Result<void> {
    order.push_back("deeplink");
    return fail("access denied");
  };
  s.build_tray = rec("tray");
  s.install_main_window_chrome = rec("chrome");
  s.restore_windowed_chrome = rec("restore");
  s.place_overlay = rec("place");
  s.refresh_overlay_poll_native = rec("poll");
  s.start_overlay_hit_test = rec("hittest");
  s.spawn_device_watcher = [&](AppHandle&, auto, auto) {
    order.push_back("watcher");
    return true;
  };
  // The active user and the settings file must be in place before setup_app(), which reads them
  // once it runs.
  set_active("u1");
  write(user_dir("u1") / "settings.json", R"({"holdToRecord":false,"minimizeToTray":true})");
  ::setenv("OPENAI_API_KEY", "sk-secret-value", 1);
  ::setenv("JWT_SECRET", "jwt-secret-value", 1);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  setup_app(app, shared.mic_selection, shared.mic_channel);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("JWT_SECRET");

  EXPECT_EQ(order, (std::vector<std::string>{"toast", "seed", "apply", "stale", "refresh", "orphan", "deeplink", "tray",
                                             "chrome", "restore", "place", "poll", "hittest", "watcher"}));
  EXPECT_EQ(out, "✅ Talvenor initialized\n   History: ENABLED\n");
  std::string security = " is set in the client environment. Remove it from .env — server secrets belong only in "
                         "Supabase Edge Function secrets.\n";
  std::string version = app.context().package.version.to_string();
  // JWT_SECRET is reported first although it was set second, so the order of the warnings does not
  // follow the order of setting.
  EXPECT_EQ(err, "[Talvenor] SECURITY: JWT_SECRET" + security + "[Talvenor] SECURITY: OPENAI_API_KEY" + security +
                     "[Talvenor] package version " + version + " | update client version " + version + "\n" +
                     "[Talvenor] deep-link register_all failed: access denied\n");
  // Both fake keys end in this text, so one search shows that the warnings name the variables
  // without printing their values.
  EXPECT_EQ(err.find("secret-value"), std::string::npos);
  EXPECT_FALSE(hold_to_record_flag);
  EXPECT_TRUE(app.state<TraySettings>()->minimize_to_tray);
  EXPECT_EQ(app.state<AppHandleSlot>()->get(), &app);
  auto& overlay = *app.windows.at("overlay");
  EXPECT_EQ(overlay.ops, (std::vector<std::string>{"no_decorations", "top", "ignore"}));
  // The purge listener counts every signal.
  auto before = flags::request_purge_generation.load();
  app.emit("connection-requests-purged", {{"any", 1}});
  app.emit("connection-requests-purged", nullptr);
  EXPECT_EQ(flags::request_purge_generation.load(), before + 2);
  EXPECT_FALSE(app.exit_code);
}

TEST_F(SetupTest, AMissingWindowEndsStartUp) {
  app.windows.erase("overlay");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // "main" is still there, so the missing overlay alone is enough to ask for an exit. The output
  // is captured just to keep it out of the test log.
  setup_app(app, shared.mic_selection, shared.mic_channel);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.exit_code, 101);
}

TEST_F(SetupTest, DevelopmentEnvFile) {
  fs::path env = root / ".env";
  // Each line tries one rule: an `export` prefix and surrounding quotes are dropped, "3 # note"
  // gives 3, and TALV_KEEP keeps the value it already had. Comments and blank lines are skipped.
  write(env, "# comment\nTALV_A=one\nexport TALV_B=\"two words\"\nTALV_KEEP=new\n\nTALV_C=3 # note\nnot a line\nTALV_D=4\n");
  ::setenv("TALV_KEEP", "old", 1);
  load_env_file(env);
  // A file that does not exist is passed over and changes nothing.
  load_env_file(root / "missing.env");
  EXPECT_STREQ(std::getenv("TALV_A"), "one");
  EXPECT_STREQ(std::getenv("TALV_B"), "two words");
  EXPECT_STREQ(std::getenv("TALV_KEEP"), "old");
  EXPECT_STREQ(std::getenv("TALV_C"), "3");
  EXPECT_EQ(std::getenv("TALV_D"), nullptr);  // loading stops at the malformed line
  for (const char* v : {"TALV_A", "TALV_B", "TALV_KEEP", "TALV_C"}) ::unsetenv(v);
}

TEST_F(SetupTest, MigrationIntoAFreshDirectory) {
  fs::path quor = root / "com.qv.quor", talv = root / "com.qv.talvenor";
  // The order is also the precedence: when both folders hold settings.json, the first one wins and
  // the result is "Q".
  EXPECT_EQ(legacy_app_data_candidates(data_dir()), (std::vector<fs::path>{quor, talv}));
  // Known files are carried over by name, so other.json stays behind. One entry already in the
  // data directory is enough to stop the whole migration, as the "webview-marker" row shows.
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, std::string>> sources;
    std::vector<std::string> existing;  // already in the data directory
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"both hold settings", {{quor / "settings.json", "Q"}, {talv / "settings.json", "T"}}, {}, {{"settings.json", "Q"}}},
      {"only the newer folder",
       {{talv / "quor_backup.json", "B"}, {talv / "release-info.json", "R"}, {talv / "other.json", "X"}},
       {},
       {{"quor_backup.json", "B"}, {"release-info.json", "R"}}},
      {"directory not empty", {{quor / "settings.json", "Q"}}, {"webview-marker"}, {{"webview-marker", "x"}}},
      {"no older folder", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Removes the data directory along with the sources. In rows without existing entries the
    // migration has to create it again, even with nothing to copy, or directory_iterator below
    // would throw.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [p, text] : c.sources) write(p, text);
    for (const auto& e : c.existing) write(data_dir() / e, "x");
    ASSERT_TRUE(migrate_legacy_app_data().ok()) << c.name;
    std::map<std::string, std::string> found;
    for (const auto& e : fs::directory_iterator(data_dir())) found[e.path().filename()] = read(e.path());
    EXPECT_EQ(found, c.expected) << c.name;
    for (const auto& [p, text] : c.sources) EXPECT_EQ(read(p), text) << c.name;  // the old folders stay
  }
}

}  // namespace
}  // namespace talvenor
