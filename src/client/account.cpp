/*
 * Carries the account operations from sign-in to logout. A token from signInToken goes into Login,
 * which registers a new key with the server and saves the resulting identity; the remaining
 * requests take that identity. The coroutines take their arguments by value, since they may run
 * after the caller's own variables are gone.
 */
#include "client/account.hpp"

#include <atomic>

#include "client/api.hpp"
#include "platform/platform.hpp"

namespace pellowbank::client {

namespace {

// Atomic, so that a test can swap the function while another thread reads it.
std::atomic<HostNameFn> hostNameFn{&platform::hostName};

}  // namespace

boost::asio::awaitable<Result<std::string>> signInToken(Context ctx, OpenBrowser openBrowser) {
  // With this variable set, no browser is opened and its value becomes the token behind "dev:".
  if (std::string dev = platform::environment("PELLOWBANK_DEV_EMAIL"); !dev.empty()) co_return "dev:" + dev;
  co_return co_await GoogleSignIn(std::move(ctx), std::move(openBrowser));
}

std::string serverForSignIn(const std::string& chosen, const IdentityPtr& saved, const std::string& fallback) {
  if (!chosen.empty()) return chosen;
  if (saved) return saved->Server;
  return fallback;
}

// Returns the function that was in place, so a test can put it back. Null restores the platform's
// own.
HostNameFn setHostNameForTesting(HostNameFn fn) { return hostNameFn.exchange(fn ? fn : &platform::hostName); }

boost::asio::awaitable<Result<IdentityPtr>> Login(Context ctx, std::string server, std::string idToken) {
  auto key = newIdentityKey();
  if (!key) co_return key.error();

  protocol::LoginRequest req;
  req.IDToken = std::move(idToken);
  // The device name is optional: when the host name cannot be read, the login goes on without it.
  if (auto host = hostNameFn.load()(); host) req.DeviceName = std::move(*host);
  req.PublicKey = key->publicKey;

  protocol::LoginResponse resp;
  // Trailing slashes are cut so that the path does not begin with a double slash.
  if (auto e = co_await doJSON(ctx, "POST", trimTrailingSlashes(server) + "/api/v1/login", json::marshal(req), {},
                               decodeInto(resp)))
    co_return e;

  // The server and the key are moved only now, after the request that needed them has succeeded.
  auto id = std::make_shared<const Identity>(std::move(server), std::move(resp.DeviceID), std::move(resp.Email),
                                             std::move(key->sealedSeed), std::move(key->privateKey));
  if (auto e = id->Save()) co_return e.wrap("save login");
  co_return id;
}

boost::asio::awaitable<Result<protocol::Me>> Me(Context ctx, IdentityPtr id) {
  protocol::Me me;
  if (auto e = co_await call(std::move(ctx), std::move(id), "GET", "/api/v1/me", decodeInto(me))) co_return e;
  co_return me;
}

boost::asio::awaitable<Result<protocol::NameCheck>> CheckName(Context ctx, IdentityPtr id, std::string name) {
  protocol::NameCheck check;
  // The name is part of a query here, but a path segment in ReleaseName, and each place has its
  // own escaping.
  if (auto e = co_await call(std::move(ctx), std::move(id), "GET", "/api/v1/names/check?name=" + queryEscape(name),
                             decodeInto(check)))
    co_return e;
  co_return check;
}

boost::asio::awaitable<Error> ReleaseName(Context ctx, IdentityPtr id, std::string name) {
  co_return co_await call(std::move(ctx), std::move(id), "DELETE", "/api/v1/names/" + pathSegmentEscape(name), {});
}

boost::asio::awaitable<Error> RevokeDevice(Context ctx, IdentityPtr id, std::string deviceID) {
  co_return co_await call(std::move(ctx), std::move(id), "DELETE", "/api/v1/devices/" + pathSegmentEscape(deviceID),
                          {});
}

boost::asio::awaitable<Error> Logout(Context ctx, IdentityPtr id) {
  // Copied first, because `id` is moved in the same call below and the order in which arguments
  // are evaluated is not fixed.
  std::string self = id->DeviceID;
  Error revoked = co_await RevokeDevice(std::move(ctx), std::move(id), std::move(self));
  // The saved identity is deleted even if the revocation failed. An error in deleting it takes
  // precedence over the server's.
  if (auto e = DeleteIdentity()) co_return e;
  co_return revoked;
}

}  // namespace pellowbank::client
