#pragma once
// Runs the stand-in backend (node tests/standin/server.mjs) for a test and talks to its control API.
#include <sys/types.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talvenor::testing {

class StandinProcess {
 public:
  // Starts the server; `error()` says why when it did not start (no node, no installed packages).
  StandinProcess();
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  bool running() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& anon_key() const { return anon_key_; }

  // One control request (path under /__control); the reply's JSON, or null when it failed.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::optional<nlohmann::json>& body = std::nullopt) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string anon_key_;
  std::string error_;
};

// A test suite sharing one stand-in process: started before the suite's first test and stopped after its
// last. Each test's SetUp skips when `standin->running()` is false.
template <class Base>
class WithStandin : public Base {
 protected:
  static void SetUpTestSuite() { standin = new StandinProcess(); }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }
  static inline StandinProcess* standin = nullptr;
};

}  // namespace talvenor::testing
