// The development server's owner: its listeners and the pieces they share,
// each handed to the parts that use it (ApiParts, EndpointParts, FrontParts,
// ControlParts). Internal to the module. Everything here runs on the
// server's one network thread, apart from the fault lists (own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "devserver/detail/accounts.hpp"
#include "devserver/detail/api.hpp"
#include "devserver/detail/connections.hpp"
#include "devserver/detail/control.hpp"
#include "devserver/detail/fault_switches.hpp"
#include "devserver/detail/front.hpp"
#include "devserver/detail/tunnel_endpoint.hpp"
#include "devserver/detail/tunnel_registry.hpp"
#include "devserver/devserver.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::devserver::detail {

using tcp = boost::asio::ip::tcp;

struct Core final : std::enable_shared_from_this<Core> {
  Core(boost::asio::io_context& ioc, Options opt);

  boost::asio::io_context& ioc;
  const Options opt;
  logfile::LineLogger log;
  Accounts accounts;
  TunnelRegistry tunnels{log};
  ConnectionTracker connections;  // closed by shutdown()
  FaultSwitches faults;
  PublicNames names;
  std::string adminToken;
  std::shared_ptr<boost::asio::ssl::context> tls;  // set when the control listener speaks TLS
  std::optional<tcp::acceptor> apiAcceptor, publicAcceptor;
  std::uint16_t apiPort = 0;
  std::string apiURL, publicURL;  // as bound, set once by start()
  bool stopped = false;

  ApiParts api{accounts, tunnels, faults, names, adminToken};
  EndpointParts endpoint{opt, accounts, tunnels, faults, names, connections, log};
  FrontParts front{opt, accounts, tunnels, names, connections, log};
  ControlParts control{opt, tls, connections, log, api, endpoint};

  void shutdown();
};

// Whose connection it is, for the per-address cap: an IPv4 address as it is
// (also when mapped into IPv6), an IPv6 address by its /64, which one host
// is commonly given whole.
boost::asio::ip::address addressKey(const boost::asio::ip::address& peer);

// The connection caps of one listener: in all, and from one address.
struct ListenerCaps {
  std::size_t total = 0, perAddress = 0;
};
// The control listener's and the public one's, from the options and the
// descriptor limit (0: none known), less a reserve for files and logs.
std::pair<ListenerCaps, ListenerCaps> listenerCaps(const Options& opt, std::size_t descriptorLimit);

}  // namespace pellowbank::devserver::detail
