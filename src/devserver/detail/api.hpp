// The control API and the admin endpoint: one request in, one answer out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "devserver/detail/accounts.hpp"
#include "devserver/detail/fault_switches.hpp"
#include "devserver/detail/http_answer.hpp"
#include "devserver/detail/tunnel_registry.hpp"

namespace pellowbank::devserver::detail {

// What an API or admin call answers.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string device;  // the caller, for the log
};

// What the calls touch of the server.
struct ApiParts {
  Accounts& accounts;
  TunnelRegistry& tunnels;
  FaultSwitches& faults;
  const PublicNames& names;
  const std::string& adminToken;
};

Answer handleApi(ApiParts& parts, const Request& req);
Answer handleAdmin(ApiParts& parts, const Request& req, bool loopbackPeer);
Answer errorAnswer(unsigned status, std::string_view code, std::string_view message);
// An unknown kind, a missing stage or an out-of-range status is an error.
Error validateFault(const ConnectFault& f);

}  // namespace pellowbank::devserver::detail
