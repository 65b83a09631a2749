// Account operations: registration, the account record, names, devices and
// sign-out. Coroutines on the network executor; the identity is only read.
// Each is bounded by the caller's context.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/result.hpp"
#include "client/google.hpp"
#include "client/identity.hpp"
#include "protocol/api.hpp"

namespace pellowbank::client {

// The token a sign-in presents: "dev:" and PELLOWBANK_DEV_EMAIL when that is
// set (the development server accepts it; no browser), else Google's ID
// token from the browser step (GoogleSignIn's errors).
boost::asio::awaitable<Result<std::string>> signInToken(Context ctx, OpenBrowser openBrowser);
// The control server a new sign-in goes to: `chosen` (a flag, or
// PELLOWBANK_SERVER), else the server of the saved identity `saved`, else
// `fallback` (the build's default).
std::string serverForSignIn(const std::string& chosen, const IdentityPtr& saved, const std::string& fallback);

// Registers this computer with a new device key and saves the identity.
// `server` is kept as given (trailing slashes included). A refusal is an
// APIError; a failed save is "save login: %w" (the device then exists at the
// server). Unsigned.
boost::asio::awaitable<Result<IdentityPtr>> Login(Context ctx, std::string server, std::string idToken);

boost::asio::awaitable<Result<protocol::Me>> Me(Context ctx, IdentityPtr id);
// `name` is sent as the caller gives it, query-escaped.
boost::asio::awaitable<Result<protocol::NameCheck>> CheckName(Context ctx, IdentityPtr id, std::string name);
boost::asio::awaitable<Error> ReleaseName(Context ctx, IdentityPtr id, std::string name);
boost::asio::awaitable<Error> RevokeDevice(Context ctx, IdentityPtr id, std::string deviceID);
// Revokes this device and deletes identity.json whatever the revoke gave. The
// deletion's error wins; otherwise the revoke's.
boost::asio::awaitable<Error> Logout(Context ctx, IdentityPtr id);

// Test seam: where Login reads the host name (platform::hostName by default).
using HostNameFn = Result<std::string> (*)();
HostNameFn setHostNameForTesting(HostNameFn fn);

}  // namespace pellowbank::client
