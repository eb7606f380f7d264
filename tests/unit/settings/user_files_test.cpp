/*
 * Runs the per-user file commands against real files and checks paths, exact bytes, permissions,
 * error texts and clearing. A save writes a temporary file and renames it over the target on a
 * writer thread. The hook g_before_rename_for_tests runs just before that rename, so a test can
 * make the write fail or hold it there. Commands sent through call have answered by the time it
 * returns, while history appends and directly dispatched commands need wait_for_file_jobs before
 * their results are read.
 */
#include "settings/user_files.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "settings/file_store.h"
#include "settings/file_writer.h"
#include "settings_fixture.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

using UserFilesTest = SettingsTest;

TEST_F(UserFilesTest, UserDataDirFilterAndErrors) {
  // Letters, digits and hyphens survive the filter while blanks, dots, slashes, underscores and
  // accented letters are dropped, so "../../etc" becomes "etc" and cannot leave the users folder.
  // An id with nothing left is invalid. A blank or absent id is a different case: it falls back to
  // the active user and fails only when there is none.
  struct Case {
    const char* active;
    std::optional<std::string> given;
    std::string dir_or_error;
  } cases[] = {
      {"", std::string(" ab_C.9-x/ \n"), "users/abC9-x"},
      {"", std::string("0f8fad5b-d9cb-469f-a165-70867728950e"), "users/0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"", std::string("../../etc"), "users/etc"},
      {"", std::string("éü._/ "), "invalid user id"},
      {"", std::nullopt, "user id required for user storage"},
      {"", std::string("   "), "user id required for user storage"},
      {"active-1", std::nullopt, "users/active-1"},
      {"active-1", std::string("  "), "users/active-1"},
      {"active-1", std::string("other"), "users/other"},
  };
  for (const auto& c : cases) {
    set_active(c.active);
    // The view points into the table entry, which outlives the call.
    auto given = c.given ? std::optional<std::string_view>(*c.given) : std::nullopt;
    auto r = user_data_dir(app, given);
    // A wrong outcome fails in either branch, since a path never equals an expected error text and
    // an error never equals an expected path.
    if (r.ok()) {
      EXPECT_EQ(r.value(), data_dir() / c.dir_or_error);
    } else {
      EXPECT_EQ(r.error(), c.dir_or_error);
    }
  }
}

TEST_F(UserFilesTest, FilesAreWrittenByteExactWithSortedKeys) {
  json value = json::parse(R"({"b": 1, "a": {"d": [], "c": {}}, "é": "ü ✓", "f": 1.5})");
  // Keys are sorted by their bytes, so "é", whose UTF-8 form starts with 0xC3, comes after "f".
  // Empty containers stay on one line, non-ASCII text is not escaped, and no newline ends the
  // file.
  const std::string pretty =
      "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1,\n  \"f\": 1.5,\n  \"é\": \"ü ✓\"\n}";
  const std::string compact = R"({"a":{"c":{},"d":[]},"b":1,"f":1.5,"é":"ü ✓"})";
  struct Case {
    const char* save;
    const char* key;
    const char* file;
    std::string bytes;
  } cases[] = {
      {"save_quor_state", "state", "quor_state.json", pretty},
      {"save_timers_state", "state", "timers_state.json", pretty},
      {"save_local_backup", "bucket", "quor_backup.json", compact},
      {"save_user_settings", "settings", "settings.json", pretty},
  };
  for (const auto& c : cases) {
    Reply r = call(c.save, {{"userId", "u1"}, {c.key, value}});
    ASSERT_EQ(r.kind, Reply::Kind::Value) << c.save << ": " << r.error;
    fs::path file = user_dir("u1") / c.file;
    EXPECT_EQ(read(file), c.bytes) << c.save;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.file;
  }
  // Each level is checked, not just the user's own folder, because the parents must be closed to
  // other accounts too.
  for (const fs::path& dir : {data_dir(), data_dir() / "users", user_dir("u1")}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(user_dir("u1"))) EXPECT_NE(e.path().filename().string()[0], '.');
}

TEST_F(UserFilesTest, LoadsAndTheirErrors) {
  set_active("u1");
  write(user_dir("u1") / "quor_state.json", " \n\t\n");
  write(user_dir("u1") / "timers_state.json", "[1, 2]");
  write(user_dir("u1") / "quor_backup.json", "{\"a\": ");
  // The byte 0xff cannot occur in UTF-8, so this file is refused for its encoding although its
  // JSON structure is complete.
  write(user_dir("u1") / "settings.json", std::string("{\"x\": \"\xff\"}"));
  EXPECT_EQ(call("load_quor_state", {{"userId", "u1"}}).value, nullptr);
  EXPECT_EQ(call("load_timers_state", {{"userId", "u1"}}).value, json::parse("[1,2]"));
  // The stored text is six characters long, so the parser meets the end of input at column 7.
  EXPECT_THAT(error_of("load_local_backup", {{"userId", "u1"}}), ::testing::HasSubstr("line 1, column 7"));
  EXPECT_EQ(error_of("load_user_settings", {{"userId", "u1"}}), "stream did not contain valid UTF-8");
  // A load does not fall back to the active user: u1 is active here, yet a blank or null id is an
  // error.
  EXPECT_EQ(error_of("load_quor_state", {{"userId", "   "}}), "user id required");
  EXPECT_EQ(error_of("load_timers_state", {{"userId", nullptr}}), "user id required");
  // A user without files: null, and nothing created.
  EXPECT_EQ(call("load_user_settings", {{"userId", "nobody"}}).value, nullptr);
  EXPECT_FALSE(fs::exists(user_dir("nobody")));
  // A blank id on a save falls back to the active user.
  ASSERT_EQ(call("save_quor_state", {{"userId", "   "}, {"state", {{"k", 1}}}}).kind, Reply::Kind::Value);
  EXPECT_EQ(read(user_dir("u1") / "quor_state.json"), "{\n  \"k\": 1\n}");
}

TEST_F(UserFilesTest, HasLocalDataTruthTable) {
  // A backup also counts as data, but other data is no backup. Files holding just blanks count as
  // absent, the history log counts for neither answer, and a plain file inside users is not taken
  // for a user's folder. Files directly in the data directory count as well.
  struct Case {
    const char* path;  // relative to the data directory; empty: nothing
    const char* text;
    bool backup, data;
  } cases[] = {
      {"", "", false, false},
      {"users/u1/timers_state.json", "{}", false, true},
      {"users/u1/history.log", "[1] x\n", false, false},
      {"users/u1/quor_backup.json", "{}", true, true},
      {"users/u1/quor_backup.json", "  \n", false, false},
      {"quor_backup.json", "{}", true, true},
      {"settings.json", "{}", false, true},
      {"users/u1/settings.json", " ", false, false},
      {"users/stray-file", "{}", false, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory, so its answer depends on the one file it writes.
    fs::remove_all(data_dir());
    if (*c.path) write(data_dir() / c.path, c.text);
    EXPECT_EQ(call("has_local_backup").value, c.backup) << c.path;
    EXPECT_EQ(call("has_local_data").value, c.data) << c.path;
  }
}

TEST_F(UserFilesTest, AnInterruptedWriteKeepsTheOldFile) {
  ASSERT_EQ(call("save_user_settings", {{"userId", "u1"}, {"settings", {{"v", 1}}}}).kind, Reply::Kind::Value);
  // Failing at this point means the new bytes are already in the temporary file while the target
  // still holds version 1.
  g_before_rename_for_tests = [](const fs::path&) -> Result<void> { return fail("No space left on device (os error 28)"); };
  EXPECT_EQ(error_of("save_user_settings", {{"userId", "u1"}, {"settings", {{"v", 2}}}}),
            "No space left on device (os error 28)");
  // The backup has no earlier version, so after the failure there must be no file at all rather
  // than an empty or partial one.
  EXPECT_EQ(error_of("save_local_backup", {{"userId", "u1"}, {"bucket", {{"v", 2}}}}),
            "No space left on device (os error 28)");
  // The hook is global and would make later saves fail too if it stayed set.
  g_before_rename_for_tests = nullptr;
  EXPECT_EQ(read(user_dir("u1") / "settings.json"), "{\n  \"v\": 1\n}");
  EXPECT_FALSE(fs::exists(user_dir("u1") / "quor_backup.json"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(user_dir("u1"))) names.push_back(e.path().filename());
  // Comparing the whole listing also shows that the temporary files of both failed saves were
  // removed.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(UserFilesTest, TheFileCommandsLeaveTheDiskToTheWriterAndAnswerInTheOrderAsked) {
  set_active("u1");
  // The disk holds the first write until the gate opens (or a long while passes).
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // Atomic because the test thread polls it while the writer thread counts up.
  std::atomic<int> writes{0};
  std::thread::id writer;
  g_before_rename_for_tests = [&](const fs::path&) -> Result<void> {
    // A plain variable, so the test reads it only after the wait for the file jobs has ended.
    writer = std::this_thread::get_id();
    // The old value is 0 just once, so the first write alone waits at the gate and later ones pass
    // straight through.
    if (writes++ == 0) gate.wait_for(std::chrono::seconds(20));
    return {};
  };
  std::mutex mu;
  std::vector<std::pair<std::string, Reply>> replies;
  auto send = [&](const std::string& name, json args) {
    // The reply arrives after send has returned, so the name is captured by copy. The mutex and
    // the list are captured by reference and have to outlive the queued jobs.
    CommandCall c{name, std::move(args), false, &app, "main", [&, name](Reply r) {
                    std::lock_guard lock(mu);
                    replies.emplace_back(name, std::move(r));
                  }};
    // True says only that the command was accepted; its result comes later through the callback.
    EXPECT_TRUE(dispatch_ipc_command(c));
  };
  send("save_quor_state", {{"userId", "u1"}, {"state", {{"n", 1}}}});
  // Polls for at most about 10 seconds (1000 times 10 ms), well inside the 20 seconds the gate
  // holds. Once the count is 1, the writer is known to be stopped before its first rename.
  for (int i = 0; i < 1000 && writes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(writes.load(), 1) << "the first save did not reach the disk";
  // From here on the writer is busy, so these jobs queue up. The save of n 3 finds n 2 still
  // waiting for the same file, while the timers save concerns another file.
  send("save_quor_state", {{"userId", "u1"}, {"state", {{"n", 2}}}});
  send("save_timers_state", {{"userId", "u1"}, {"state", {{"t", 1}}}});
  send("save_quor_state", {{"userId", "u1"}, {"state", {{"n", 3}}}});
  send("load_quor_state", {{"userId", "u1"}});
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(replies.empty()) << "a command answered before its file was written";
  }
  open.set_value();
  ASSERT_TRUE(wait_for_file_jobs(std::chrono::seconds(30)));
  g_before_rename_for_tests = nullptr;
  EXPECT_NE(writer, std::this_thread::get_id());
  // The third save took the waiting second one's place: three writes, and every caller answered.
  EXPECT_EQ(writes.load(), 3);
  std::vector<std::string> order;
  for (const auto& [name, r] : replies) {
    order.push_back(name);
    EXPECT_EQ(r.kind, Reply::Kind::Value) << name;
  }
  // The save of n 3 was sent after the timers save but is answered before it, because it took over
  // the earlier place of n 2. The load comes last and so sees n 3.
  EXPECT_EQ(order, (std::vector<std::string>{"save_quor_state", "save_quor_state", "save_quor_state",
                                             "save_timers_state", "load_quor_state"}));
  EXPECT_EQ(replies.back().second.value, json({{"n", 3}}));
  EXPECT_EQ(read(user_dir("u1") / "quor_state.json"), "{\n  \"n\": 3\n}");
}

TEST_F(UserFilesTest, ASaveReadsTheOldFileOnlyWhenSomethingElseMayHaveWrittenIt) {
  set_active("u1");
  // This save creates the folder that the watch needs and makes the file one that this process
  // wrote itself. It names no user, so the active one is used.
  ASSERT_EQ(call("save_quor_state", {{"state", {{"n", 1}}}}).kind, Reply::Kind::Value);
  // Non-blocking, so that reading ends with an error once the events are used up instead of
  // waiting for more.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, user_dir("u1").c_str(), IN_OPEN), 0);
  // The names of the files opened in the folder since the last look.
  auto opened = [&] {
    std::vector<std::string> names;
    // The buffer is read through inotify_event pointers and needs that type's alignment.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len) names.emplace_back(e->name);
        // Events vary in size: a fixed header is followed by len bytes of padded name, and len is
        // 0 when the event concerns the folder itself.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  };
  const std::string file = "quor_state.json";
  // Only the exact name counts. A save opens its temporary file under another name, and the rename
  // is not an opening, so a save that skips the old file adds nothing here.
  auto count = [&](const std::vector<std::string>& names) { return std::count(names.begin(), names.end(), file); };
  ASSERT_EQ(call("save_quor_state", {{"state", {{"n", 2}}}}).kind, Reply::Kind::Value);
  ASSERT_EQ(call("save_quor_state", {{"state", {{"n", 3}}}}).kind, Reply::Kind::Value);
  EXPECT_EQ(count(opened()), 0) << "the file this process wrote was read again";
  // Another program writes the file: the next save looks at it first, and keeps what it cannot read.
  write(user_dir("u1") / file, "{broken");
  (void)opened();
  // The events of the test's own write were drained just above, so the next look covers this save
  // alone.
  ASSERT_EQ(call("save_quor_state", {{"state", {{"n", 4}}}}).kind, Reply::Kind::Value);
  // At least one, because the number of times the save opens the file is not part of the rule.
  EXPECT_GE(count(opened()), 1);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(user_dir("u1")))
    if (e.path().filename().string().rfind(file + ".unreadable-", 0) == 0) ++kept;
  EXPECT_EQ(kept, 1);
  ::close(watch);
}

TEST_F(UserFilesTest, AnUnparsableFileIsKeptAsideBeforeAnOverwrite) {
  for (const std::string file : {"quor_state.json", "timers_state.json"}) {
    SCOPED_TRACE(file);
    const std::string cmd = file == "quor_state.json" ? "save_quor_state" : "save_timers_state";
    write(user_dir("u1") / file, "{broken");
    ASSERT_EQ(call(cmd, {{"userId", "u1"}, {"state", json::object()}}).kind, Reply::Kind::Value);
    EXPECT_EQ(read(user_dir("u1") / file), "{}");
    // A readable file is simply replaced.
    ASSERT_EQ(call(cmd, {{"userId", "u1"}, {"state", {{"a", 1}}}}).kind, Reply::Kind::Value);
    int kept = 0;
    for (const auto& e : fs::directory_iterator(user_dir("u1"))) {
      // The prefix includes the file's name, so the second round does not count the copy kept in
      // the first.
      if (e.path().filename().string().rfind(file + ".unreadable-", 0) == 0) {
        ++kept;
        EXPECT_EQ(read(e.path()), "{broken");
      }
    }
    // Two saves but one copy: the second save found valid JSON and had nothing to set aside.
    EXPECT_EQ(kept, 1);
  }
}

TEST_F(UserFilesTest, APageWriteKeepsNativePromptEntriesItDoesNotHoldYet) {
  set_active("u1");
  // The outer bucket is the whole record with its user and time stamp; the inner one holds the
  // lists, among them todayPrompts.
  auto page_write = [&](json prompts) {
    return call("save_local_backup",
                {{"userId", "u1"}, {"bucket", {{"userId", "u1"}, {"bucket", {{"todayPrompts", prompts}}}, {"updatedAt", 2}}}});
  };
  ASSERT_EQ(page_write(json::array()).kind, Reply::Kind::Value);
  json a = {{"id", "p-a"}, {"text", "one"}, {"createdAt", 1700000000001}};
  json b = {{"id", "p-b"}, {"text", "two"}, {"createdAt", 1700000000002}};
  // Besides going into the record, a native entry stays pending until a page write contains it.
  // That is how a stale page copy can be told from a deletion.
  store_prompt_entry(app, a);
  store_prompt_entry(app, b);
  // The page's copy is older: both native entries survive its write.
  ASSERT_EQ(page_write(json::array({{{"id", "p-old"}, {"text", "old"}}})).kind, Reply::Kind::Value);
  json rec = call("load_local_backup", {{"userId", "u1"}}).value;
  // The page's entries come first, followed by the pending ones in the order they were stored.
  EXPECT_EQ(rec["bucket"]["todayPrompts"], json::array({{{"id", "p-old"}, {"text", "old"}}, a, b}));
  // Once the page's copy holds an entry, the page decides: a later write without it drops it.
  ASSERT_EQ(page_write(json::array({a, b})).kind, Reply::Kind::Value);
  // The write before contained both entries and so ended their pending state. Leaving out a is now
  // a deletion.
  ASSERT_EQ(page_write(json::array({b})).kind, Reply::Kind::Value);
  rec = call("load_local_backup", {{"userId", "u1"}}).value;
  EXPECT_EQ(rec["bucket"]["todayPrompts"], json::array({b}));
  // Clearing the user's data forgets what was pending.
  store_prompt_entry(app, a);
  ASSERT_EQ(call("clear_local_user_data", {{"userId", "u1"}}).kind, Reply::Kind::Value);
  // If a were still pending after the clearing, this empty write would bring it back.
  ASSERT_EQ(page_write(json::array()).kind, Reply::Kind::Value);
  rec = call("load_local_backup", {{"userId", "u1"}}).value;
  EXPECT_EQ(rec["bucket"]["todayPrompts"], json::array());
}

TEST_F(UserFilesTest, ClearingData) {
  for (const char* f : {"users/u1/settings.json", "users/u2/quor_backup.json", "settings.json", "quor_state.json",
                        "instance-coordination.json", "release-info.json"})
    write(data_dir() / f, "{}");
  // The id is trimmed before use. Clearing one user also removes the settings file in the data
  // directory itself, but leaves the folders of other users.
  ASSERT_EQ(call("clear_local_user_data", {{"userId", " u1 "}}).kind, Reply::Kind::Value);
  EXPECT_FALSE(fs::exists(user_dir("u1")));
  EXPECT_TRUE(fs::exists(user_dir("u2")));
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json"));
  write(data_dir() / "timers_state.json", "{}");
  // A blank id clears every user's folder, not the active user's alone. Files that are not user
  // data stay.
  ASSERT_EQ(call("clear_local_user_data", {{"userId", "  "}}).kind, Reply::Kind::Value);
  EXPECT_FALSE(fs::exists(data_dir() / "users"));
  EXPECT_FALSE(fs::exists(data_dir() / "timers_state.json"));
  EXPECT_TRUE(fs::exists(data_dir() / "instance-coordination.json"));
  EXPECT_TRUE(fs::exists(data_dir() / "release-info.json"));
}

TEST_F(UserFilesTest, HistoryLog) {
  set_active("u1");
  // Clearing a log that does not exist succeeds and does not create one.
  ASSERT_EQ(call("clear_history_log").kind, Reply::Kind::Value);
  EXPECT_FALSE(fs::exists(user_dir("u1") / "history.log"));
  append_history_log(app, R"({"type":"action","name":"start_stopwatch"})");
  append_history_log(app, "second");
  // An append is queued for the writer and may not be in the file yet when its call returns.
  ASSERT_TRUE(wait_for_file_jobs(std::chrono::seconds(30)));
  std::string log = read(user_dir("u1") / "history.log");
  auto nl = log.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The newline stays with the first part because each pattern expects its line to end in one. The
  // patterns must match in full, so a third line would fail the second check.
  std::string first = log.substr(0, nl + 1), second = log.substr(nl + 1);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[[0-9]+\] \{"type":"action","name":"start_stopwatch"\}\n)")))
      << first;
  EXPECT_TRUE(std::regex_match(second, std::regex(R"(\[[0-9]+\] second\n)"))) << second;
  // A null id falls back to the active user. The log is emptied, not deleted.
  ASSERT_EQ(call("clear_history_log", {{"userId", nullptr}}).kind, Reply::Kind::Value);
  EXPECT_EQ(read(user_dir("u1") / "history.log"), "");
  set_active("");
  EXPECT_EQ(error_of("clear_history_log"), "user id required for user storage");
}

TEST_F(UserFilesTest, PromptStoreAddsOnceAndKeepsTheRecord) {
  set_active("u1");
  ASSERT_EQ(call("save_local_backup",
                 {{"userId", "u1"}, {"bucket", {{"userId", "u1"}, {"bucket", json::object()}, {"updatedAt", 1}}}})
                .kind,
            Reply::Kind::Value);
  json entry = {{"id", "p-1"}, {"text", "hi"}, {"createdAt", 1700000000000}};
  store_prompt_entry(app, entry);
  // The id p-1 is already in the list, so this second call adds nothing.
  store_prompt_entry(app, entry);
  json rec = call("load_local_backup", {{"userId", "u1"}}).value;
  EXPECT_EQ(rec["bucket"]["todayPrompts"], json::array({entry}));
  // The record was saved with stamp 1 and takes the later creation time of the entry.
  EXPECT_EQ(rec["updatedAt"], 1700000000000);
  // The stamp never goes back: an entry without a usable time stamps the record with the present, and an
  // entry older than the record leaves its stamp as it is.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  store_prompt_entry(app, {{"id", "p-2"}, {"createdAt", -5}});
  rec = call("load_local_backup", {{"userId", "u1"}}).value;
  EXPECT_EQ(rec["bucket"]["todayPrompts"].size(), 2u);
  ASSERT_TRUE(rec["updatedAt"].is_number_integer());
  const auto stamped = rec["updatedAt"].get<std::int64_t>();
  EXPECT_GE(stamped, before);
  // This time is later than that of p-1 but earlier than the clock time just stamped, so the entry
  // is added and the stamp stays.
  store_prompt_entry(app, {{"id", "p-3"}, {"createdAt", 1700000000005}});
  rec = call("load_local_backup", {{"userId", "u1"}}).value;
  EXPECT_EQ(rec["bucket"]["todayPrompts"].size(), 3u);
  EXPECT_EQ(rec["updatedAt"], stamped);

  // A list of another kind stays as it is, and so does the rest of the record.
  ASSERT_EQ(call("save_local_backup",
                 {{"userId", "u1"},
                  {"bucket", {{"userId", "u1"}, {"bucket", {{"todayPrompts", {{"kept", true}}}}}, {"updatedAt", 7}}}})
                .kind,
            Reply::Kind::Value);
  // Here todayPrompts is an object, so there is no list to add to. The stamp remains 7 even though
  // the entry's creation time is far later.
  store_prompt_entry(app, entry);
  rec = call("load_local_backup", {{"userId", "u1"}}).value;
  EXPECT_EQ(rec["bucket"]["todayPrompts"], json({{"kept", true}}));
  EXPECT_EQ(rec["updatedAt"], 7);
}

}  // namespace
}  // namespace talvenor
