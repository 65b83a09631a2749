// Google sign-in: the authorization-code flow for installed applications
// with a loopback redirect and PKCE (S256).
//
// GoogleSignIn opens a one-shot web server on 127.0.0.1 at a port the system
// picks, has the browser show Google's account chooser, takes the redirect on
// "/callback" and trades the code for Google's ID token. Nothing of a sign-in
// (state, verifier, code, tokens) is stored or logged; only the ID token
// leaves it. Runs on the network executor (one thread), which also serves the
// loopback server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/result.hpp"

namespace pellowbank::client {

// "Google sign-in is not configured in this build": the build has no client
// ID. Compared by identity.
extern const Error ErrGoogleNotConfigured;

struct GoogleSettings {
  // From the build configuration (PB_GOOGLE_CLIENT_ID / PB_GOOGLE_CLIENT_SECRET).
  std::string GoogleClientID;
  std::string GoogleClientSecret;
  std::string AuthEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string TokenEndpoint = "https://oauth2.googleapis.com/token";
  // How long the browser step may take before "sign-in timed out".
  std::chrono::steady_clock::duration SignInLimit = std::chrono::minutes(5);
};

// The settings in force: the build's, unless a test replaced them.
GoogleSettings googleSettings();
// Test seam: replaces the settings and gives back the previous ones. Any
// thread; a sign-in already running keeps what it read at its start.
GoogleSettings setGoogleSettingsForTesting(GoogleSettings s);

// The payload of the errors that end a sign-in the user did not finish: the
// time limit, or the browser's answer that the user declined.
struct SignInCancelled {};

// Opens an address in the user's browser.
using OpenBrowser = std::function<boost::asio::awaitable<Error>(std::string url)>;

// Google's ID token, or: ErrGoogleNotConfigured (nothing opened), the
// listener's error, "open browser: %w", "sign-in timed out" (time limit or
// ctx cancelled while waiting for the browser), the callback's error, or what
// exchangeCode gives. The token exchange runs under ctx and the time limit.
boost::asio::awaitable<Result<std::string>> GoogleSignIn(Context ctx, OpenBrowser openBrowser);

// Trades the authorization code for the ID token at the token endpoint.
// "Google token answer: %w" when the reply is not JSON; "Google refused the
// sign-in: <error> <error_description>" when it has no ID token.
boost::asio::awaitable<Result<std::string>> exchangeCode(Context ctx, std::string code, std::string redirectURI,
                                                         std::string verifier);

// n random bytes as unpadded base64url.
std::string randomString(std::size_t n);

// The page the browser shows once the redirect came: success, or the sign-in
// failed (state mismatch, declined).
extern const std::string_view kSignInSuccessPage;
extern const std::string_view kSignInFailurePage;

}  // namespace pellowbank::client
