// The development server's shared state and the pieces that serve it.
// Internal to the module. Everything here runs on the server's one network
// thread, apart from the fault lists (own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "devserver/detail/connections.hpp"
#include "devserver/devserver.hpp"
#include "devserver/detail/fault_switches.hpp"
#include "devserver/detail/linger.hpp"
#include "devserver/detail/log_fields.hpp"
#include "devserver/detail/rate_limits.hpp"
#include "devserver/detail/replay_guard.hpp"
#include "devserver/detail/state_file.hpp"
#include "devserver/detail/store.hpp"
#include "devserver/detail/traffic.hpp"
#include "devserver/detail/tunnel_registry.hpp"
#include "logfile/logfile.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::devserver::detail {

using tcp = boost::asio::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// What an API or admin call answers.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string device;  // the caller, for the log
};

struct Core final : Traffic, std::enable_shared_from_this<Core> {
  Core(boost::asio::io_context& ioc, Options opt);

  boost::asio::io_context& ioc;
  Options opt;
  Store store;
  logfile::LineLogger log;
  std::string adminToken;
  std::shared_ptr<boost::asio::ssl::context> ssl;  // set when the control listener speaks TLS
  std::optional<tcp::acceptor> apiAcceptor, publicAcceptor;
  std::uint16_t apiPort = 0, publicPort = 0;
  std::string apiURL, publicURL;  // as bound, set once by start()
  bool stopped = false;

  TunnelRegistry tunnels{log};
  ConnectionTracker connections;  // closed by shutdown()
  ReplayGuard replays;
  RateLimits rates;
  FaultSwitches faults;
  StateFile stateFile;
  // The store changed: the state file is written soon.
  void changed();

  std::string publicURLFor(std::string_view name) const;
  // "YYYY-MM-DD" in UTC, formatted once a day.
  const std::string& today() const;
  bool overQuota(std::string_view email) const override;
  std::chrono::steady_clock::duration rateWait(const std::string& email) override;
  void sent(const std::string& email, std::size_t n) override;

  void shutdown();

 private:
  mutable std::int64_t todayNumber_ = -1;
  mutable std::string todayText_;
};

// The control listener: the API, the admin endpoint and /connect.
boost::asio::awaitable<void> serveControl(std::shared_ptr<Core> core, tcp::socket socket);
// The public front door.
boost::asio::awaitable<void> servePublic(std::shared_ptr<Core> core, tcp::socket socket);

Answer handleApi(Core& core, const Request& req);
Answer handleAdmin(Core& core, const Request& req, bool loopbackPeer);
Answer errorAnswer(unsigned status, std::string_view code, std::string_view message);
// An unknown kind, a missing stage or an out-of-range status is an error.
Error validateFault(const ConnectFault& f);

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
