/*
 * Runs the whole update pipeline against a loopback backend, a scripted connectivity probe and a
 * fake updater, then checks the reply, events, recorded state and files. A run asks the probe,
 * then the backend, then the probe again, sets the endpoint, builds an updater, lets it check, and
 * downloads and installs; the tests break or interrupt that path at chosen points. The fixture's
 * ports hand the pipeline its updater and turn the restart into a flag. Table tests call SetUp and
 * TearDown themselves around each row, so each row starts from a fresh setup. The last test covers
 * the progress arithmetic alone.
 */
#include <gtest/gtest.h>

#include "update_fixture.h"
#include "updates/update_flow.h"
#include "updates/update_pipeline.h"

namespace talvenor {
namespace {

using testing::LoopbackHttp;
using testing::UpdateTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both calls go to replaceable functions, so a test can script the updater's answer, block inside
// it, or call the chunk function when it likes.
struct FakeUpdater : Updater {
  std::function<Result<std::optional<UpdateOffer>>()> on_check;
  std::function<Result<void>(ChunkFn)> on_download;
  Result<std::optional<UpdateOffer>> check(const std::atomic<bool>&) override { return on_check(); }
  Result<void> download_and_install(const UpdateOffer&, ChunkFn fn) override { return on_download(fn); }
};

class PipelineTest : public UpdateTest {
 public:
  // Runs once for the test and again for each row of the table tests, so whatever a row may change
  // has to be put back here, or it leaks into the next row.
  void SetUp() override {
    UpdateTest::SetUp();
    update_timings().flush_wait = 20ms;
    // Must stay below the 600 ms sleep of the slow check case. It is also under a second, which is
    // why that case's log line reads "0s".
    update_timings().updater_check = 300ms;
    update_timings().watchdog_interval = 5ms;
    // One answer for the look before the backend is asked and one for the look before the
    // download. Once the list is empty the probe answers online, so further probes cannot end a
    // run by accident.
    probes = {true, true};
    set_connectivity_probe_for_tests([this] {
      std::lock_guard lock(mu);
      if (probes.empty()) return true;
      bool v = probes.front();
      probes.erase(probes.begin());
      return v;
    });
    // The handler reads code and body at each request, so a test can change the answer after
    // SetUp.
    backend = std::make_unique<LoopbackHttp>([this](const std::string&) { return LoopbackHttp::response(code, body); });
    setenv("SUPABASE_URL", backend->url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", "anon", 1);
    updater = std::make_shared<FakeUpdater>();
    updater->on_check = [] { return Result<std::optional<UpdateOffer>>(UpdateOffer{"1.0.1", "u", "s"}); };
    // Two chunks of 100 out of 200 give the two progress events that the install test counts.
    updater->on_download = [](Updater::ChunkFn fn) {
      fn(100, 200);
      fn(100, 200);
      return Result<void>();
    };
    UpdatePipelinePorts ports;
    ports.set_endpoints = [this](const std::string& endpoint) -> Result<void> {
      settings.endpoint = endpoint;
      if (endpoints_error) return fail(*endpoints_error);
      return {};
    };
    // Keeps the settings the pipeline passed in, so tests can call is_newer and claim_install as a
    // real updater would.
    ports.make_updater = [this](AppHandle&, const UpdaterSettings& s) -> Result<std::unique_ptr<Updater>> {
      settings = s;
      if (build_error) return fail(*build_error);
      // The pipeline wants sole ownership of its updater, while the tests go on changing the fake.
      // The wrapper is what gets handed over; it shares the fake, which lives as long as either
      // side holds it.
      struct Forward : Updater {
        std::shared_ptr<FakeUpdater> f;
        Result<std::optional<UpdateOffer>> check(const std::atomic<bool>& c) override { return f->check(c); }
        Result<void> download_and_install(const UpdateOffer& o, ChunkFn fn) override { return f->download_and_install(o, fn); }
      };
      auto fw = std::make_unique<Forward>();
      fw->f = updater;
      return std::unique_ptr<Updater>(std::move(fw));
    };
    ports.restart = [this](AppHandle&) { restarted = true; };
    install_update_pipeline_ports(ports);
    state = app.state<StartupUpdateState>();
    // The state is fetched from the app, not created here. Left finished, it would make the next
    // run replay the old outcome instead of starting.
    state->running = state->finished = false;
    state->status = state->message = state->phase = state->version = std::nullopt;
    app.clear_events();
    app.exit_code.reset();
    restarted = false;
    build_error.reset();
    endpoints_error.reset();
    code = 200;
    body = R"({"status":"up_to_date"})";
  }
  void TearDown() override {
    // The installed ports capture this fixture, so they are replaced before it goes away.
    install_update_pipeline_ports({});
    UpdateTest::TearDown();
  }
  // The reply; null when the run installed (the process is being replaced: no reply).
  json run(std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = run_update_pipeline(app, *state);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (log) *log = err;
    EXPECT_TRUE(r);
    // A failed result gives null json too, but the check above has already reported it, so null in
    // a passing test means an install.
    return r && r.value() ? *r.value() : json();
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.name == "startup-update-phase") out.push_back(e.payload["phase"]);
    return out;
  }
  void offer() { body = R"({"status":"update_available","manifest":{"version":"1.0.1","notes":"new things"}})"; }

  std::mutex mu;
  std::vector<bool> probes;
  int code = 200;
  std::string body = R"({"status":"up_to_date"})";
  std::unique_ptr<LoopbackHttp> backend;
  std::shared_ptr<FakeUpdater> updater;
  std::optional<std::string> build_error;
  std::optional<std::string> endpoints_error;
  UpdaterSettings settings;
  bool restarted = false;
  std::shared_ptr<StartupUpdateState> state;
};

TEST_F(PipelineTest, FailuresEndWithTheirStatusLogLineAndMessage) {
  // An empty log means the log is not checked. With staged_dropped set, a release record is saved
  // before the run and its acknowledgement must be gone afterwards; when it is false nothing is
  // staged, so the row says nothing about whether a record would survive.
  struct Case {
    const char* name;
    std::function<void(PipelineTest&)> arrange;
    json reply;
    std::string log;
    bool staged_dropped;
  } cases[] = {
      {"offline first", [](PipelineTest& t) { t.probes = {false}; }, {{"status", "skipped_offline"}},
       "[Updater] offline — skipping update check", false},
      {"backend error", [](PipelineTest& t) { t.code = 500; t.body = "down"; },
       {{"status", "error"}, {"message", "update RPC HTTP error: down"}}, "[Updater] DB check failed: update RPC HTTP error: down", false},
      {"no update", [](PipelineTest&) {}, {{"status", "none"}}, "", false},
      {"offline second", [](PipelineTest& t) { t.offer(); t.probes = {true, false}; },
       {{"status", "error"}, {"message", "offline — connect to the internet to download updates"}}, "", false},
      {"endpoints", [](PipelineTest& t) { t.offer(); t.endpoints_error = "refusing http://example.com"; },
       {{"status", "error"}, {"message", "refusing http://example.com"}}, "[Updater] endpoints failed: refusing http://example.com", false},
      {"build", [](PipelineTest& t) { t.offer(); t.build_error = "bad key"; },
       {{"status", "error"}, {"message", "bad key"}}, "[Updater] build failed: bad key", false},
      {"updater finds none", [](PipelineTest& t) {
         t.offer();
         // The backend offers an update but the updater finds none, and the updater's answer
         // decides: the run ends with "none", not with an error.
         t.updater->on_check = [] { return Result<std::optional<UpdateOffer>>(std::nullopt); };
       }, {{"status", "none"}}, "", true},
      {"updater check error", [](PipelineTest& t) {
         t.offer();
         t.updater->on_check = [] { return Result<std::optional<UpdateOffer>>(fail("no entry for linux-x86_64")); };
       }, {{"status", "error"}, {"message", "no entry for linux-x86_64"}}, "[Updater] check failed: no entry for linux-x86_64", true},
      {"updater check slow", [](PipelineTest& t) {
         t.offer();
         t.updater->on_check = [] {
           std::this_thread::sleep_for(600ms);
           return Result<std::optional<UpdateOffer>>(std::nullopt);
         };
       }, {{"status", "error"}, {"message", "update check timed out"}}, "[Updater] check timed out after 0s", false},
      {"download error", [](PipelineTest& t) {
         t.offer();
         t.updater->on_download = [](Updater::ChunkFn) { return Result<void>(fail("signature mismatch")); };
       }, {{"status", "error"}, {"message", "signature mismatch"}}, "[Updater] download/install failed: signature mismatch", true},
  };
  for (auto& c : cases) {
    SetUp();
    if (c.staged_dropped) ASSERT_TRUE(save_release_info({"1.0.1", "", "", true}));
    c.arrange(*this);
    std::string log;
    EXPECT_EQ(run(&log), c.reply) << c.name;
    if (!c.log.empty()) EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(state->status, c.reply["status"]) << c.name;
    EXPECT_FALSE(flags::update_flow_active.load()) << c.name;
    EXPECT_FALSE(restarted) << c.name;
    EXPECT_FALSE(fs::exists(data() / "pending-post-update.json")) << c.name;
    // The offline answer comes before any phase is announced, so the screen never shows
    // "checking".
    if (c.reply["status"] == "skipped_offline") EXPECT_TRUE(phases().empty());
    if (c.staged_dropped) {
      auto info = load_release_info(app);
      // A missing record and one whose acknowledgement flag is off are both accepted.
      EXPECT_TRUE(!info || !info.value().show_post_update_ack) << c.name;
    }
    TearDown();
  }
}

TEST_F(PipelineTest, AnInstallRunsThePhasesInOrderAndRestarts) {
  offer();
  app.add_window("main");
  std::string log;
  EXPECT_TRUE(run(&log).is_null()) << "no reply: the installed program takes over";
  EXPECT_NE(log.find("[Updater] update available: 1.0.1 (client " + version() + ")"), std::string::npos) << log;
  EXPECT_TRUE(restarted);
  std::vector<std::string> names;
  // Runs of progress events are folded into one entry, so the expected order does not depend on
  // the number of chunks. Here two progress events become one name, giving nine in all, and the
  // number is checked separately below.
  for (auto& e : app.events())
    if (e.name != "startup-update-progress" || names.back() != "startup-update-progress") names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"startup-update-phase", "processing-end", "update-flow-active",
                                             "startup-update-phase", "pre-update-flush-required", "startup-update-phase",
                                             "startup-update-progress", "startup-update-phase", "post-update-ack-pending"}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "preparing", "downloading", "installing"}));
  EXPECT_EQ(count("startup-update-progress"), 2);
  for (auto& e : app.events())
    if (e.name == "startup-update-progress") {
      EXPECT_EQ(e.payload["version"], "1.0.1");
      EXPECT_EQ(e.payload["total"], 200);
      EXPECT_EQ(e.payload["phase"], "downloading");
    }
  // The notes come from the backend's manifest; the updater's own offer carries only "1.0.1", "u"
  // and "s".
  EXPECT_EQ(load_release_info(app).value(), (ReleaseInfo{"1.0.1", "new things", "", true}));
  EXPECT_TRUE(fs::exists(data() / "pending-post-update.json"));
  // The two files have different lifetimes: the in-progress marker ends with the run, while the
  // pending record stays for the next start.
  EXPECT_FALSE(fs::exists(data() / "update-in-progress.json"));
  EXPECT_EQ(json::parse(*read(data() / "update" / "latest.json"))["version"], "1.0.1");
  // The port is chosen at run time, so only the start and the end of the address can be compared.
  EXPECT_TRUE(settings.endpoint.rfind("http://127.0.0.1:", 0) == 0 && settings.endpoint.ends_with("/latest.json"));
  // The comparison is strict: the running version does not count as newer than itself, so it is
  // not installed over itself.
  EXPECT_TRUE(settings.is_newer("1.0.1") && !settings.is_newer(version()));
}

TEST_F(PipelineTest, ASecondCallReplaysAndTheScreenLockHidesChecking) {
  flags::update_ui_locked = true;
  EXPECT_EQ(run(), (json{{"status", "none"}}));
  EXPECT_TRUE(phases().empty());
  // Remembers the request count, so an unchanged number after the second call proves that the
  // outcome was replayed without asking the backend.
  int asked = backend->requests();
  app.clear_events();
  EXPECT_EQ(run(), (json{{"status", "none"}}));
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"startup-update-complete"});
  EXPECT_EQ(backend->requests(), asked);
  // While a run is under way: "in_progress" and the current phase again.
  state->finished = false;
  state->running = true;
  state->phase = "downloading";
  state->version = "1.0.1";
  app.clear_events();
  EXPECT_EQ(run(), (json{{"status", "in_progress"}}));
  EXPECT_EQ(app.events()[0].payload, (json{{"phase", "downloading"}, {"version", "1.0.1"}}));
  EXPECT_EQ(run_scheduled_update(app, *state).value_or(json()), (json{{"status", "busy"}}));
  state->running = false;
  state->finished = true;
  // A finished run does not stop a scheduled one. Unlike run_update_pipeline, which would replay,
  // this asks the backend again, as the higher request count shows.
  EXPECT_EQ(run_scheduled_update(app, *state).value_or(json()), (json{{"status", "none"}}));
  EXPECT_GT(backend->requests(), asked);
}

TEST_F(PipelineTest, AnAbortDuringTheDownloadStopsTheProgressAndReturnsAborted) {
  offer();
  update_timings().abort_exit_delay = 1ms;
  updater->on_download = [](Updater::ChunkFn fn) {
    fn(10, 100);
    // The request arrives between two chunks, so the first one reports progress and the second
    // does not.
    flags::update_abort_requested = true;
    fn(10, 100);
    // The download itself fails with "cancelled", yet the reply must be "aborted": the abort
    // request takes precedence over the error that it causes.
    return Result<void>(fail("cancelled"));
  };
  EXPECT_EQ(run(), (json{{"status", "aborted"}}));
  EXPECT_EQ(count("startup-update-progress"), 1);
  EXPECT_NE(state->status, "error");
}

// The main window closed, or the network lost, while the run waits: for the flush, or for the updater's
// check. The abort owns the outcome: the old program stays, nothing is downloaded, "aborted" stays the
// recorded status and the run answers "aborted".
TEST_F(PipelineTest, AnAbortWhileTheRunWaitsIsNotUndone) {
  struct Case {
    const char* name;
    const char* during;  // "flush" or "check"
    bool closed;         // the main window closed (its handler asks first), else the network lost
  } cases[] = {{"closed during the flush", "flush", true},
               {"offline during the flush", "flush", false},
               {"closed during the updater's check", "check", true}};
  for (auto& c : cases) {
    SetUp();
    offer();
    update_timings().abort_exit_delay = 1ms;
    // Declared outside start_abort because the thread outlives that call and is joined only after
    // the run has returned.
    std::thread abort;
    auto start_abort = [&] {
      if (c.closed) flags::update_abort_requested = true;
      abort = std::thread([this, closed = c.closed] {
        if (closed) abort_update_on_close(app);
        else abort_startup_update(app, "offline during update");
      });
      // The run goes on only once the abort has begun (the window of the race).
      while (!flags::update_abort_started.load()) std::this_thread::sleep_for(1ms);
    };
    ListenerId flush = 0;
    if (std::string(c.during) == "flush") flush = app.listen("pre-update-flush-required", [&](const json&) { start_abort(); });
    else
      updater->on_check = [&] {
        start_abort();
        // An offer is returned although the abort has begun, so nothing but the abort can keep the
        // download from starting.
        return Result<std::optional<UpdateOffer>>(UpdateOffer{"1.0.1", "u", "s"});
      };
    bool downloaded = false;
    updater->on_download = [&](Updater::ChunkFn) {
      downloaded = true;
      return Result<void>();
    };
    EXPECT_EQ(run(), (json{{"status", "aborted"}})) << c.name;
    // The join comes before the checks, because the status, events and exit code they read are set
    // on that thread.
    abort.join();
    // The callback refers to locals of this row, so it must be gone before they are. An id of 0
    // means that none was registered.
    if (flush) app.unlisten(flush);
    EXPECT_FALSE(downloaded) << c.name;
    EXPECT_FALSE(restarted) << c.name;
    EXPECT_EQ(state->status, "aborted") << c.name;
    EXPECT_EQ(count("startup-update-complete"), 0) << c.name;
    EXPECT_EQ(count("startup-update-aborted"), 1) << c.name;
    EXPECT_EQ(app.exit_code, 0) << c.name;
    EXPECT_FALSE(fs::exists(data() / "update-in-progress.json")) << c.name;
    for (auto& phase : phases()) EXPECT_NE(phase, "downloading") << c.name;
    TearDown();
  }
}

// The updater asks to install just before the new program replaces the old one. An abort that comes
// before that keeps the old program; one that comes after it steps back: the update is installed, its
// release notes are kept for the restart, and nothing says it was interrupted.
TEST_F(PipelineTest, TheInstallAndAnAbortExcludeEachOther) {
  for (bool abort_first : {true, false}) {
    SetUp();
    offer();
    update_timings().abort_exit_delay = 1ms;
    bool replaced = false;
    updater->on_download = [&](Updater::ChunkFn fn) -> Result<void> {
      fn(100, 100);
      auto close_window = [&] {
        flags::update_abort_requested = true;  // as the main window's close handler does
        abort_update_on_close(app);
      };
      if (abort_first) close_window();
      // The claim decides the race. After an abort it is refused and the old program stays; once
      // it has been granted, a later abort has no effect.
      if (!settings.claim_install()) return fail("the update was stopped before it was installed");
      replaced = true;
      if (!abort_first) close_window();
      return {};
    };
    json reply = run();
    EXPECT_EQ(replaced, !abort_first);
    if (abort_first) {
      EXPECT_EQ(reply, (json{{"status", "aborted"}}));
      EXPECT_FALSE(restarted);
      EXPECT_EQ(state->status, "aborted");
      EXPECT_EQ(count("startup-update-aborted"), 1);
    } else {
      EXPECT_TRUE(reply.is_null());
      EXPECT_TRUE(restarted);
      EXPECT_EQ(state->phase, "installing");
      EXPECT_NE(state->status, "aborted");
      EXPECT_EQ(count("startup-update-aborted"), 0);
      // An abort that came too late must not ask the app to exit either, since the restart is
      // already on its way.
      EXPECT_FALSE(app.exit_code);
      EXPECT_TRUE(fs::exists(data() / "pending-post-update.json"));
      EXPECT_EQ(count("post-update-ack-pending"), 1);
    }
    TearDown();
  }
}

TEST(ProgressFigures, Maths) {
  // The time left is the remaining bytes over the average speed, rounded up: 30 of 100 in 1 s
  // leaves 70 at 30 per second, 2.33, so 3. It is absent when the total is unknown, or when no
  // time has passed or nothing has arrived, as there is no speed then. The percentage is not
  // capped (150 of 100 gives 150), and a total of 0 gives 0 percent and 0 seconds.
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    double elapsed;
    double percent;
    std::optional<std::uint64_t> eta;
  } cases[] = {
      {50, 100, 1.0, 50.0, 1},    {10, std::nullopt, 1.0, 0.0, std::nullopt}, {10, 0, 1.0, 0.0, 0},
      {150, 100, 1.0, 150.0, 0},  {10, 100, 0.0, 10.0, std::nullopt},        {30, 100, 1.0, 30.0, 3},
      {0, 100, 1.0, 0.0, std::nullopt},
  };
  for (auto& c : cases) {
    auto f = progress_figures(c.downloaded, c.total, c.elapsed);
    EXPECT_DOUBLE_EQ(f.percent, c.percent) << c.downloaded;
    EXPECT_EQ(f.eta_secs, c.eta) << c.downloaded << " " << c.elapsed;
  }
  // Compared as text, so the key order, the "0.0" and the explicit nulls are all part of what is
  // checked.
  EXPECT_EQ(update_progress_json(progress_figures(10, std::nullopt, 1), "1.0.1").dump(),
            R"({"downloaded":10,"total":null,"percent":0.0,"eta_secs":null,"version":"1.0.1","phase":"downloading"})");
}

}  // namespace
}  // namespace talvenor
