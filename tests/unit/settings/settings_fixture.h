/*
 * Lets settings tests run commands by name and look at the files they leave. SetUp points
 * XDG_DATA_HOME at a new temporary directory before it registers the states, and call() sends a
 * command and then waits for the file writer, so reply and files are settled when it returns.
 * Neighbour operations are replaced by stubs that log their number in `calls`. TearDown waits for
 * the file jobs first, since it goes on to restore the variable and delete the directory they may
 * be writing to.
 */
#pragma once
// A fake app with every managed state, a private XDG data home and the settings' process-wide values reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/dispatcher.h"
#include "fakes/fake_app.h"
#include "app/run.h"
#include "settings/app_state.h"
#include "settings/file_writer.h"
#include "settings/neighbours.h"
#include "settings/user_settings.h"
#include "settings/voice_settings.h"

namespace talvenor {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a literal pointer, because mkdtemp() replaces the XXXXXX in place.
    char tmpl[] = "/tmp/talvenor-settings-XXXXXX";
    root = ::mkdtemp(tmpl);
    const char* old = std::getenv("XDG_DATA_HOME");
    saved_xdg = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    register_managed_states(app.registry, shared, "inst-1");
    app.add_window("main");
    app.add_window("overlay");
    reset_neighbours();
    reset_voice_settings_for_tests();
    clear_transcription_language_cache();
    for (int i = 0; i < static_cast<int>(Neighbour::kCount); ++i)
      install_neighbour(static_cast<Neighbour>(i), [this, i](AppHandle&) { calls.push_back(i); });
  }
  void TearDown() override {
    wait_for_file_jobs(std::chrono::seconds(30));
    reset_neighbours();
    if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    // With an error_code, remove_all() reports a failed delete here instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Dispatches a command and returns its reply; the file commands answer from the file writer once it has
  // done their work.
  Reply call(std::string name, json args = json::object()) {
    // The reply callback writes to this local by reference, so the reply has to arrive before
    // call() returns; the wait below sees to that for the file commands.
    std::optional<Reply> out;
    CommandCall c{name, std::move(args), false, &app, "main", [&out](Reply r) { out = std::move(r); }};
    EXPECT_TRUE(dispatch_ipc_command(c)) << name;
    EXPECT_TRUE(wait_for_file_jobs(std::chrono::seconds(30))) << name;
    EXPECT_TRUE(out.has_value()) << name;
    return out ? *out : Reply::failure("no reply");
  }
  std::string error_of(std::string name, json args = json::object()) {
    Reply r = call(std::move(name), std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::Failure);
    return r.error;
  }
  void set_active(const std::string& id) {
    auto st = app.state<AppState>();
    std::lock_guard lock(st->user_mu);
    st->active_user_id = id;
  }
  std::filesystem::path data_dir() const { return root / "Talvenor"; }
  std::filesystem::path user_dir(const std::string& id) const { return data_dir() / "users" / id; }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int count(Neighbour n) const { return static_cast<int>(std::count(calls.begin(), calls.end(), static_cast<int>(n))); }

  testing::FakeApp app;
  SharedStates shared;
  std::filesystem::path root;
  std::optional<std::string> saved_xdg;
  std::vector<int> calls;  // neighbour operations in call order
};

}  // namespace talvenor
