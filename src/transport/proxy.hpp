// Which proxy a connection goes through: the proxy settings of the
// environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, either case) and the rules
// that pick one for a target.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "transport/target.hpp"

namespace pellowbank::transport {

// The proxy settings of the environment, read once per dial.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  static ProxyEnv fromEnvironment();
};

struct Proxy {
  std::string host;  // no brackets
  std::string port;
  std::string user, password;  // from the proxy address; empty when none
  bool hasUser = false;
};

// The proxy for a target, none for a direct connection, or an error for a
// proxy address that cannot be used. https targets use httpsProxy, http
// targets httpProxy; loopback targets and NO_PROXY matches go direct.
Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, const Target& target);

}  // namespace pellowbank::transport
