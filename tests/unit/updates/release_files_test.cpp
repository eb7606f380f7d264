/*
 * Checks the version rules and the files that carry an update across a restart: the cached
 * manifest, the stored release record, the pending marker and the in-progress marker. Most tests
 * write files into the private folders of UpdateTest, call one function and read the result back.
 * The files depend on each other: staging writes the record and the marker together, start-up
 * applies or clears them, and the acknowledgement flag decides whether the cached manifest
 * survives a cleanup. Steps within a test build on the files left by earlier ones, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "update_fixture.h"
#include "updates/release_versions.h"
#include "updates/update_session.h"

namespace talvenor {
namespace {

using testing::UpdateTest;
namespace fs = std::filesystem;

TEST(ReleaseVersions, DottedVersionsAndTheirOrder) {
  // Two to four groups of digits pass, with outer blanks and leading zeros allowed. An inner
  // blank, an empty group or a suffix fails. Only the form is judged, not the size, so 99999999999
  // passes here.
  struct Case {
    const char* text;
    bool dotted;
  } cases[] = {{" 1.2.3 ", true}, {"1.2", true},       {"1.2.3.4", true},  {"01.2.3", true},
               {"1. 2", false},   {"1", false},        {"1.2.3.4.5", false}, {"1..2", false},
               {".1", false},     {"1.2.", false},     {"1.2.3-beta", false}, {"1.2.x", false},
               {"dev", false},    {"99999999999.0.0", true}};
  for (auto& c : cases) EXPECT_EQ(parse_dotted_version(c.text), c.dotted) << c.text;

  struct Newer {
    json manifest;
    const char* client;
    bool newer;
  } newer[] = {{{{"version", "1.3.0"}}, "1.2.9", true},   {{{"version", "1.2.3"}}, "1.2.3", false},
               {{{"version", "2.0"}}, "1.9.9", true},     {{{"version", "1.10.0"}}, "1.9.0", true},
               {{{"version", "01.2.3"}}, "1.2.3", false}, {{{"version", "1.2.3.9"}}, "1.2.3.1", false},
               {{{"version", "99999999999.0.0"}}, "1.0.0", false},
               {{{"version", "1.2"}}, "1.2.9", false},    {{{"version", "1.3"}}, "1.2.7", true},
               {{{"version", 2}}, "1.0.0", false},        {json::object(), "1.0.0", false},
               {{{"version", "2.0.0"}}, "dev", false},    {{{"version", "1.2.4-rc1"}}, "1.2.3", false},
               {json::array(), "1.0.0", false}};
  for (auto& c : newer) EXPECT_EQ(compare_release_version(c.manifest, c.client), c.newer) << c.manifest << " vs " << c.client;
  // A number that does not fit 32 bits becomes 0 and does not wrap. Wrapping would turn
  // 99999999999 into 1215752191, and the case above would then be newer than 1.0.0.
  EXPECT_EQ(version_triple("4294967296.1.2"), std::make_tuple(0u, 1u, 2u));
}

TEST(ReleaseVersions, TimesAreRfc3339WithTheOffsetAndAsManyDigitsAsNeeded) {
  using namespace std::chrono;
  sys_time<nanoseconds> base = sys_days{year{2026} / 12 / 17} + hours{9} + minutes{5} + seconds{7};
  EXPECT_EQ(rfc3339_utc(base), "2026-12-17T09:05:07+00:00");
  // The fraction grows in groups of three digits, only as far as needed: none for whole seconds,
  // three for 120 ms, six for 120001 µs, nine for 5 ns.
  EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2026-12-17T09:05:07.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds{120001}), "2026-12-17T09:05:07.120001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds{5}), "2026-12-17T09:05:07.000000005+00:00");
}

TEST_F(UpdateTest, TheCachedManifestIsWrittenWholeWithSortedKeys) {
  json manifest = {{"version", "1.0.1"}, {"platforms", {{"linux-x86_64", {{"url", "u"}, {"signature", "s"}}}}},
                   {"notes", "é"}};
  auto path = write_latest_release(manifest);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path.value(), data() / "update" / "latest.json");
  // The exact text is compared: two-space indentation, no newline at the end, and é written as
  // itself rather than as an escape.
  EXPECT_EQ(*read(path.value()),
            "{\n  \"notes\": \"é\",\n  \"platforms\": {\n    \"linux-x86_64\": {\n      \"signature\": \"s\",\n"
            "      \"url\": \"u\"\n    }\n  },\n  \"version\": \"1.0.1\"\n}");
}

TEST_F(UpdateTest, ReleaseInfoReadingRules) {
  // The camelCase key wins whenever it is present, even with null or a wrong type: docLink null
  // hides doc_link "x", and "yes" hides the true of the other spelling. Values of a wrong type
  // become the empty default, and a missing or non-text version becomes the fallback "9.9.9". The
  // wanted fields are version, notes, link and flag, in that order.
  struct Case {
    json value;
    ReleaseInfo want;
  } cases[] = {
      {{{"docLink", nullptr}, {"doc_link", "x"}, {"version", "2.0.0"}}, {"2.0.0", "", "", false}},
      {{{"doc_link", "x"}, {"show_post_update_ack", true}}, {"9.9.9", "", "x", true}},
      {{{"showPostUpdateAck", "yes"}, {"show_post_update_ack", true}}, {"9.9.9", "", "", false}},
      {{{"notes", 5}, {"version", 1}}, {"9.9.9", "", "", false}},
      {json::array(), {"9.9.9", "", "", false}},
  };
  for (auto& c : cases) EXPECT_EQ(release_info_from_json(c.value, "9.9.9"), c.want) << c.value;
  // Reading from text is stricter than the function above: there is no fallback, so a record
  // without a version is refused.
  EXPECT_FALSE(parse_release_info_text("{\"notes\": \"n\"}"));
  EXPECT_FALSE(parse_release_info_text("not json"));
}

TEST_F(UpdateTest, TheFileIsMadeFromTheSeedOrTheDefaultAndWrittenInItsOrder) {
  reconcile_release_info_seed(app);
  // Unlike the cached manifest, this file keeps its own key order, with version first instead of
  // sorted keys.
  EXPECT_EQ(*read(data() / "release-info.json"),
            "{\n  \"version\": \"" + version() + "\",\n  \"notes\": \"\",\n  \"docLink\": \"\",\n  \"showPostUpdateAck\": false\n}");
  fs::remove(data() / "release-info.json");
  // A seed without a version: "0.0.0", corrected at start-up with the seed's notes kept.
  set_release_info_seed_text_for_tests(R"({"notes": "seeded", "showPostUpdateAck": true})");
  reconcile_release_info_seed(app);
  EXPECT_EQ(load_release_info(app).value(), (ReleaseInfo{"0.0.0", "seeded", "", true}));
  ::testing::internal::CaptureStderr();
  refresh_release_info_at_startup(app);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ReleaseInfo] correcting stale version 0.0.0 -> " + version()),
            std::string::npos);
  // Correcting the version also drops the flag, which the seed had set to true; only the notes
  // survive.
  EXPECT_EQ(load_release_info(app).value(), (ReleaseInfo{version(), "seeded", "", false}));
}

TEST_F(UpdateTest, AnUnreadableFileIsKeptAsideAndMadeAgain) {
  write(data() / "release-info.json", "{broken");
  ::testing::internal::CaptureStderr();
  ReleaseInfo info = get_release_info(app);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(info, default_release_info(version()));
  // The name has a varying end after the prefix, so the folder is searched. Exactly one copy may
  // exist, with the broken text unchanged.
  int aside = 0;
  for (auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().rfind("release-info.json.unreadable-", 0) == 0) {
      ++aside;
      EXPECT_EQ(*read(e.path()), "{broken");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_TRUE(load_release_info(app));
}

TEST_F(UpdateTest, GetReleaseInfoCompletesWithoutSavingAndCorrectsAStaleVersion) {
  ASSERT_TRUE(save_release_info({version(), "", "", false}));
  // The record saved above has the running version but empty notes and link; a manifest of the
  // same version can fill both.
  ASSERT_TRUE(write_latest_release({{"version", version()}, {"notes", "cached"}, {"docLink", "https://d"}}));
  EXPECT_EQ(get_release_info(app), (ReleaseInfo{version(), "cached", "https://d", false}));
  EXPECT_EQ(load_release_info(app).value().notes, "");  // not saved
  refresh_release_info_at_startup(app);
  EXPECT_EQ(load_release_info(app).value().notes, "cached");  // the start-up refresh saves it

  // A cached manifest of another version is never used.
  ASSERT_TRUE(save_release_info({version(), "", "", false}));
  ASSERT_TRUE(write_latest_release({{"version", "7.7.7"}, {"notes", "other"}}));
  EXPECT_EQ(get_release_info(app).notes, "");

  // Here the version itself is out of date. Unlike the completion above, this correction is
  // written back at once; it keeps the notes and clears the flag.
  ASSERT_TRUE(save_release_info({"0.9.0", "old", "", true}));
  ::testing::internal::CaptureStderr();
  ReleaseInfo info = get_release_info(app);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("correcting stale version 0.9.0 -> " + version()),
            std::string::npos);
  EXPECT_EQ(info, (ReleaseInfo{version(), "old", "", false}));
  EXPECT_EQ(load_release_info(app).value(), info);
}

TEST_F(UpdateTest, AckClearsTheFlagAndDropsTheCachedManifestAndPreviewSetsIt) {
  ASSERT_TRUE(write_latest_release({{"version", version()}}));
  // No record was saved in this test beforehand, yet one must load afterwards with the flag off.
  ASSERT_TRUE(ack_release_info(app));
  EXPECT_FALSE(load_release_info(app).value().show_post_update_ack);
  EXPECT_FALSE(fs::exists(data() / "update" / "latest.json"));

  ASSERT_TRUE(preview_post_update_modal(app));
  EXPECT_TRUE(load_release_info(app).value().show_post_update_ack);
  EXPECT_EQ(count("post-update-ack-pending"), 1);

  // A file that cannot be written: the error and no event.
  fs::remove(data() / "release-info.json");
  // A folder under the file's name makes the write fail even for root, which permission bits would
  // not do.
  fs::create_directories(data() / "release-info.json");
  auto r = preview_post_update_modal(app);
  EXPECT_FALSE(r);
  EXPECT_EQ(count("post-update-ack-pending"), 1);
}

TEST_F(UpdateTest, ThePendingMarkerAtStartUp) {
  const std::string v = version();
  // Only a confirmed marker for the running version sets the flag and replaces the notes, even
  // with empty ones: "before" becomes "". The other markers leave the record alone. They are
  // removed as well, except the one without a target, which stays.
  struct Case {
    const char* name;
    json marker;
    bool kept, flag;
    std::string notes;
  } cases[] = {
      {"not confirmed", {{"targetVersion", v}, {"installConfirmed", false}}, false, false, "before"},
      {"no confirmation", {{"targetVersion", v}}, false, false, "before"},
      {"another version", {{"targetVersion", "9.0.0"}, {"installConfirmed", true}}, false, false, "before"},
      {"no target", {{"installConfirmed", true}}, true, false, "before"},
      {"this version", {{"targetVersion", v}, {"installConfirmed", true}, {"notes", ""}}, false, true, ""},
      {"with notes", {{"targetVersion", v}, {"installConfirmed", true}, {"notes", "new"}}, false, true, "new"},
  };
  for (auto& c : cases) {
    app.clear_events();
    // Every case starts from the same record, so a flag or notes set by the case before cannot
    // leak in.
    ASSERT_TRUE(save_release_info({v, "before", "", false}));
    write(data() / "pending-post-update.json", c.marker.dump());
    // Applying comes first: clearing before it could remove a marker that still has to set the
    // flag.
    apply_pending_post_update(app);
    clear_stale_pending_post_update(app);
    EXPECT_EQ(fs::exists(data() / "pending-post-update.json"), c.kept) << c.name;
    ReleaseInfo info = load_release_info(app).value();
    EXPECT_EQ(info.show_post_update_ack, c.flag) << c.name;
    EXPECT_EQ(info.notes, c.notes) << c.name;
    EXPECT_EQ(count("post-update-ack-pending"), c.flag ? 1 : 0) << c.name;
    // Needed for the case whose marker is kept.
    fs::remove(data() / "pending-post-update.json");
  }
  // The old version starts again after a staged update: the staged version is reset with its line.
  ASSERT_TRUE(save_release_info({"9.0.0", "staged", "", true}));
  ::testing::internal::CaptureStderr();
  // The record names 9.0.0 while the running version is another one, so the version is reset and
  // the flag cleared, but the notes stay.
  clear_stale_pending_post_update(app);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ReleaseInfo] clearing stale version 9.0.0 (binary " + v + ")"),
            std::string::npos);
  EXPECT_EQ(load_release_info(app).value(), (ReleaseInfo{v, "staged", "", false}));
}

TEST_F(UpdateTest, StagingAndDiscarding) {
  ASSERT_TRUE(save_release_info({version(), "mine", "", false}));
  // The blank notes must be copied as they are, not trimmed or replaced by the stored "mine". The
  // link is given as doc_link and comes out in the marker as docLink.
  json manifest = {{"version", "2.0.0"}, {"notes", "  "}, {"doc_link", "https://d"}};
  stage_post_update_release_info(app, manifest, "2.0.0");
  EXPECT_EQ(load_release_info(app).value(), (ReleaseInfo{"2.0.0", "  ", "https://d", true}));
  json marker = json::parse(*read(data() / "pending-post-update.json"));
  EXPECT_EQ(marker["targetVersion"], "2.0.0");
  EXPECT_EQ(marker["installConfirmed"], true);
  EXPECT_EQ(marker["notes"], "  ");
  EXPECT_EQ(marker["docLink"], "https://d");
  // The time differs on each run, so only its offset is checked.
  EXPECT_TRUE(marker["markedAt"].get<std::string>().ends_with("+00:00"));
  discard_staged_post_update(app);
  EXPECT_FALSE(fs::exists(data() / "pending-post-update.json"));
  // Discarding removes the marker and the flag but leaves version 2.0.0 in the record; a later
  // start-up check is what corrects it.
  EXPECT_EQ(load_release_info(app).value(), (ReleaseInfo{"2.0.0", "  ", "https://d", false}));
  // A manifest without a text version: the stored record is the base.
  ASSERT_TRUE(save_release_info({version(), "mine", "", false}));
  // The version is a number here, so the one passed as the last argument is stored instead, while
  // the manifest's notes still replace "mine".
  stage_post_update_release_info(app, {{"version", 3}, {"notes", "new"}}, "3.0.0");
  EXPECT_EQ(load_release_info(app).value(), (ReleaseInfo{"3.0.0", "new", "", true}));
}

TEST_F(UpdateTest, TheAckReminderRepeatsWhileTheFlagIsSet) {
  update_timings().ack_check_interval = std::chrono::milliseconds(5);
  ASSERT_TRUE(save_release_info({version(), "", "", true}));
  post_update_ack_check(app);
  // The flag is never cleared, so the check runs to its own end, which is ten reminders.
  EXPECT_EQ(count("post-update-ack-pending"), 10);
  app.clear_events();
  ASSERT_TRUE(save_release_info({version(), "", "", false}));
  post_update_ack_check(app);
  EXPECT_EQ(count("post-update-ack-pending"), 0);
}

TEST_F(UpdateTest, AnOrphanMarkerIsClearedWithItsLeftovers) {
  ::testing::internal::CaptureStderr();
  clear_orphan_update_session(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ASSERT_TRUE(write_update_session("2.0.0", "inst-9"));
  json marker = json::parse(*read(data() / "update-in-progress.json"));
  EXPECT_EQ(marker["instanceId"], "inst-9");
  EXPECT_EQ(marker["targetVersion"], "2.0.0");
  // The leftovers come in three forms, a folder with content, a plain file and a link to a folder,
  // because each has to be removed differently.
  write(local() / "pending" / "a" / "b", "x");
  write(local() / "pending_update", "x");
  write(root / "outside" / "keep", "x");
  fs::create_directory_symlink(root / "outside", local() / "updates");
  ASSERT_TRUE(write_latest_release({{"version", "2.0.0"}}));
  ASSERT_TRUE(save_release_info({version(), "", "", true}));

  // While the flow is active the marker belongs to a running update and has to stay.
  flags::update_flow_active = true;
  clear_orphan_update_session(app);
  EXPECT_TRUE(fs::exists(data() / "update-in-progress.json"));
  flags::update_flow_active = false;

  ::testing::internal::CaptureStderr();
  clear_orphan_update_session(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Updater] cleared orphan in-progress update from previous session\n");
  EXPECT_FALSE(fs::exists(data() / "update-in-progress.json"));
  // symlink_status looks at the link itself. Plain exists() would follow it and could miss a link
  // left behind.
  for (const char* n : {"pending", "updates", "pending_update"}) EXPECT_FALSE(fs::exists(fs::symlink_status(local() / n))) << n;
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));  // the link's target is not followed
  EXPECT_TRUE(fs::exists(data() / "update" / "latest.json"));  // an acknowledgement is pending

  ASSERT_TRUE(save_release_info({version(), "", "", false}));
  // The marker is written again because the call before removed it. This time no acknowledgement
  // is pending, so the cached manifest goes too.
  ASSERT_TRUE(write_update_session("2.0.0", "inst-9"));
  ::testing::internal::CaptureStderr();
  clear_orphan_update_session(app);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(data() / "update" / "latest.json"));
}

}  // namespace
}  // namespace talvenor
