/*
 * Gives voice-turn tests a world of their own: a temporary data home, a fake app, a fake keyboard
 * and a scripted transport. SetUp installs the fakes through process-wide hooks and TearDown takes
 * them out again, so a derived fixture must call both, the base SetUp first and the base TearDown
 * last. Tests then script the transport, run a coroutine to its end and look at the app's events,
 * the typed text or the files written under the data home.
 */
#pragma once
// A fake app with managed states, a private data home with a signed-in user and a local backup, a fake
// keyboard behind the keyboard factory and a scripted AI-session side.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_app.h"
#include "fakes/fake_keyboard.h"
#include "fakes/fake_voice_transport.h"
#include "app/run.h"
#include "settings/app_state.h"
#include "settings/file_writer.h"
#include "settings/user_files.h"
#include "settings/user_settings.h"
#include "settings/voice_settings.h"
#include "text/dictation_format.h"
#include "voice_turn/last_interaction.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {

// Forwards to a keyboard the test keeps.
struct ForwardingKeyboard : KeyboardSynth {
  // Does not own the keyboard: the factory hands out a new wrapper each time, while the keystrokes
  // collect in the one fake that the test can inspect.
  explicit ForwardingKeyboard(testing::FakeKeyboard* k) : kb(k) {}
  void send_keys(std::span<const KeyEvent> e) override { kb->send_keys(e); }
  void send_char(char32_t cp) override { kb->send_char(cp); }
  Result<void> type_text(std::string_view t) override { return kb->type_text(t); }
  void restore_keymap() override { kb->restore_keymap(); }
  bool key_is_down(Key k) override { return kb->key_is_down(k); }
  testing::FakeKeyboard* kb;
};

class VoiceTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvenor-voiceturn-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    root = ::mkdtemp(tmpl);
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer; nullopt keeps "was not set" apart
    // from "was set but empty".
    saved_xdg = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    // Must come before set_active, which looks up AppState in the app.
    register_managed_states(app.registry, shared, "inst-vt");
    app.add_window("main");
    app.add_window("overlay");
    reset_voice_settings_for_tests();
    set_active("user-1");
    write_backup(json{{"userId", "user-1"}, {"bucket", {{"todayPrompts", json::array()}}}});
    install_keyboard_factory([this]() -> Result<std::unique_ptr<KeyboardSynth>> {
      // Read at the time of the factory call, so a test can clear the flag after SetUp to simulate
      // a missing display.
      if (!keyboard_available) return fail("no display");
      return std::unique_ptr<KeyboardSynth>(std::make_unique<ForwardingKeyboard>(&kb));
    });
    transport = std::make_shared<testing::FakeVoiceTransport>();
    install_voice_transport(transport);
    install_voice_turn_hooks({});
    reset_typed_text();
    forget_last_interaction();
    store_last_interaction(LastInteractionKind::none, "");
    forget_last_interaction();
  }
  void TearDown() override {
    // The turn's saves finish in this test's folder.
    wait_for_file_jobs(std::chrono::seconds(30));
    install_voice_transport(nullptr);
    install_voice_turn_hooks({});
    install_keyboard_factory(nullptr);
    if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    // With an error code, remove_all reports a failed clean-up without throwing.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void set_active(const std::string& id) {
    auto st = app.state<AppState>();
    std::lock_guard lock(st->user_mu);
    st->active_user_id = id;
  }
  void set_token(const std::string& t) {
    auto st = app.state<AppState>();
    std::lock_guard lock(st->token_mu);
    st->access_token = t;
  }
  // Fixed to user-1: set_active does not move it, so write_backup writes that user's file whoever
  // is active.
  std::filesystem::path user_dir() const { return root / "Talvenor" / "users" / "user-1"; }
  void write_backup(const json& v) {
    std::filesystem::create_directories(user_dir());
    std::ofstream(user_dir() / kLocalBackupFile) << v.dump();
  }
  json backup() const {
    wait_for_file_jobs(std::chrono::seconds(30));
    std::ifstream in(user_dir() / kLocalBackupFile);
    // Exceptions are off, so a missing or damaged file gives a discarded JSON value instead of a
    // throw.
    return json::parse(in, nullptr, false);
  }
  std::vector<std::string> history() const {
    wait_for_file_jobs(std::chrono::seconds(30));
    std::ifstream in(user_dir() / kHistoryLogFile);
    std::vector<std::string> lines;
    // Drops the prefix up to and including the first "] ": in "[x] hi" it is found at 2, so the
    // text starts at 4 and "hi" remains.
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("] ") + 2));
    return lines;
  }
  // Runs an awaitable to completion on a private io_context.
  template <class Awaitable>
  void run(Awaitable a) {
    // run returns once no work is left on this context, so results may be checked straight
    // afterwards. Detached ignores an exception that leaves the coroutine, so the test has to
    // check the effects.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(a), boost::asio::detached);
    io.run();
  }

  testing::FakeApp app;
  SharedStates shared;
  testing::FakeKeyboard kb;
  bool keyboard_available = true;
  std::shared_ptr<testing::FakeVoiceTransport> transport;
  std::filesystem::path root;
  std::optional<std::string> saved_xdg;
};

}  // namespace talvenor
