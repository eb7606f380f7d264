/*
 * Checks how the backend address and key are chosen from the environment and the built-in pair.
 * The fixture empties the four variables and afterwards puts back both them and the built-in pair,
 * as they belong to the whole process. One table then drives three functions per row: the address
 * from the environment or the built-in pair, its tidied base form, and the full config or its
 * error.
 */
#include "settings/backend_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace talvenor {
namespace {

constexpr const char* kVars[] = {"SUPABASE_URL", "VITE_SUPABASE_URL", "SUPABASE_ANON_KEY", "VITE_SUPABASE_ANON_KEY"};

class BackendConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // The value is copied into a std::string before unsetenv(), which may invalidate the pointer
      // from getenv().
      if (const char* old = std::getenv(v)) saved[v] = old;
      ::unsetenv(v);
    }
    saved_builtin = builtin_backend();
  }
  void TearDown() override {
    for (const char* v : kVars) {
      ::unsetenv(v);
      if (saved.count(v)) ::setenv(v, saved[v].c_str(), 1);
    }
    builtin_backend() = saved_builtin;
  }
  std::map<std::string, std::string> saved;
  BuiltinBackend saved_builtin;
};

TEST_F(BackendConfigTest, EnvironmentPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    BuiltinBackend builtin;
    std::optional<std::string> from_env, base;
    std::string url_or_error, key;
  } cases[] = {
      {{}, {"https://built.in/", "builtin-key"}, "https://built.in/", "https://built.in", "https://built.in", "builtin-key"},
      {{{"SUPABASE_URL", " https://a.example// "}, {"VITE_SUPABASE_URL", "https://b.example"}},
       {"https://built.in", "k"}, "https://a.example//", "https://a.example", "https://a.example", "k"},
      {{{"SUPABASE_URL", "   "}, {"VITE_SUPABASE_URL", "https://b.example"}},
       {"https://built.in", "k"}, "https://b.example", "https://b.example", "https://b.example", "k"},
      {{{"SUPABASE_ANON_KEY", "  key-a  "}, {"VITE_SUPABASE_ANON_KEY", "key-b"}},
       {"https://built.in", "k"}, "https://built.in", "https://built.in", "https://built.in", "key-a"},
      {{{"SUPABASE_ANON_KEY", ""}, {"VITE_SUPABASE_ANON_KEY", "key-b"}},
       {"https://built.in", "k"}, "https://built.in", "https://built.in", "https://built.in", "key-b"},
      {{}, {"", "k"}, std::nullopt, std::nullopt, "SUPABASE_URL not configured", ""},
      {{{"VITE_SUPABASE_URL", "x"}}, {"", " "}, "x", "x", "SUPABASE_ANON_KEY not configured", ""},
  };
  // In the second row the padded address ending in two slashes is trimmed by
  // backend_url_from_env() and loses both slashes in backend_base_url(). A blank or empty variable
  // counts as unset: three spaces in SUPABASE_URL let VITE_SUPABASE_URL through. When both are
  // filled, the plain name wins over the VITE_ one.
  for (const auto& c : cases) {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    builtin_backend() = c.builtin;
    EXPECT_EQ(backend_url_from_env(), c.from_env);
    EXPECT_EQ(backend_base_url(), c.base);
    auto cfg = backend_config();
    if (cfg.ok()) {
      EXPECT_EQ(cfg->base_url, c.url_or_error);
      EXPECT_EQ(cfg->anon_key, c.key);
    } else {
      EXPECT_EQ(cfg.error(), c.url_or_error);
    }
  }
}

}  // namespace
}  // namespace talvenor
