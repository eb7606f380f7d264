#pragma once
// Google sign-in through a loopback listener: the page builds the authorisation request with the
// redirect address http://127.0.0.1:19847, we open it in the browser, wait for the browser to come
// back to the listener and hand the full redirect address (with its `code` or `error`) to the page.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "lib/result.h"
#include "platform/app.h"

namespace talvenor {

inline constexpr std::uint16_t kGoogleOAuthLoopbackPort = 19847;
inline constexpr const char* kGoogleOAuthWindowLabel = "google-oauth";
inline constexpr const char* kGoogleOAuthWindowTitle = "Sign in with Google";

struct GoogleOAuthTimings {
  std::chrono::milliseconds wait{90'000};          // whole attempt (waiting side and accept loop)
  std::chrono::milliseconds poll{200};             // waiting side's slice
  std::chrono::milliseconds accept_poll{25};       // accept loop's sleep when nothing is waiting
  std::chrono::milliseconds bind_retry{50};
  int bind_tries = 20;
  std::chrono::milliseconds read_timeout{3'000};
  std::chrono::milliseconds write_timeout{2'000};
  std::chrono::milliseconds close_window_delay{80};  // the in-app window goes this long after the redirect
  std::chrono::milliseconds window_open_wait{10'000};  // the main loop builds the in-app window within this
};

struct GoogleOAuthConfig {
  std::uint16_t port = kGoogleOAuthLoopbackPort;
  // The only authorisation address we open: scheme, host and port of the given address must match
  // those of this one (the build's Google authorisation address).
  // TALVENOR_GOOGLE_AUTH_URL in the environment replaces the build's address (development against a
  // stand-in of Google's service).
  std::string authorize_url;
  GoogleOAuthTimings timings;
  GoogleOAuthConfig();
};

// Runs one attempt; the redirect URL, or the failure text for the user. Blocks (at most the wait
// time); never call it on the main thread.
Result<std::string> run_google_oauth_loopback(AppHandle& app, const std::string& auth_url, bool in_app,
                                              const GoogleOAuthConfig& config = {});

// Serves one connection of the listener (a connected socket's descriptor, not closed here): the redirect
// URL when the request is the browser coming back (the redirect path "/" with a `code` or an `error`);
// none for anything else, which is answered (the favicon with 204, the rest with 404) and ignored, so that
// a stray connection or a request that another web page makes to the port never ends the sign-in.
std::optional<std::string> handle_oauth_loopback_request(int fd, std::uint16_t port,
                                                         const GoogleOAuthTimings& timings = {});

// Whether the in-app sign-in window may load `url`: a host that is one of Google's own domains or a
// sub-domain of one.
bool google_oauth_host_allowed(std::string_view url);

// What a request target on the listener carries: the redirect path with `code`, with `error` (and no code),
// or anything else.
enum class OAuthReturn { code, error, other };
OAuthReturn oauth_return_kind(std::string_view target);

// The text the user sees when Google's redirect carries an error: our own, never the request's description.
inline constexpr std::string_view kGoogleSignInRefusedText = "Google sign-in was not completed. Please try again.";

// Whether `url` is the browser coming back to the listener on `port` (127.0.0.1 or localhost).
bool is_oauth_loopback_redirect(std::string_view url, std::uint16_t port);

// The Google settings the environment hands the pages (client id and secret, authorisation and token
// addresses, the in-app switch) for development against a stand-in: null when none is set.
json google_page_settings_from_env();

// The page answered to the browser once it came back.
std::string_view oauth_loopback_page();

// The attempt counter (process-wide).
std::uint64_t google_oauth_attempts();

std::span<const CommandEntry> google_oauth_commands();

}  // namespace talvenor
