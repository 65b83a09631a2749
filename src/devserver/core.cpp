/*
 * Owns the server's life: DevServer is the outer handle, Core the shared state behind it. start
 * loads the state, sets up TLS, binds both listeners and spawns an acceptLoop for each, which
 * admits connections under its caps and passes them to serveControl or servePublic. Coroutines and
 * posted handlers hold the Core by shared_ptr, so it can outlive the DevServer. Calls that touch
 * tunnels or accounts are posted to the io_context, while the fault lists have their own lock and
 * are changed directly.
 */
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "crypto/crypto.hpp"
#include "devserver/detail/core.hpp"
#include "devserver/detail/log_fields.hpp"
#include "platform/platform.hpp"

namespace pellowbank::devserver {

namespace asio = boost::asio;

namespace detail {

namespace {
Result<tcp::endpoint> parseEndpoint(std::string_view text) {
  auto bad = [&] { return Error::New("invalid address " + json::quote(text) + " (want HOST:PORT)"); };
  // Searched from the right, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  auto host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // No names are looked up: this one is replaced, and any other host must be a numeric address.
  if (host == "localhost") host = "127.0.0.1";
  unsigned p = 0;
  // Five digits at most keep the sum below from overflowing: 99999 fits and is then refused as
  // above 65535. Port 0 passes and lets the system choose.
  if (port.empty() || port.size() > 5) return bad();
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return bad();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return bad();
  return tcp::endpoint(addr, static_cast<std::uint16_t>(p));
}

Result<tcp::acceptor> listenOn(asio::io_context& ioc, std::string_view text) {
  auto ep = parseEndpoint(text);
  if (!ep) return ep.error();
  tcp::acceptor acc(ioc);
  boost::system::error_code ec;
  // Captures `ec` by reference, so it reports the error of the step that has just failed.
  auto fail = [&](std::string_view op) {
    return Error::Typed(NetError{}, "listen " + std::string(text) + ": " + std::string(op) + ": " + ec.message());
  };
  acc.open(ep->protocol(), ec);
  if (ec) return fail("open");
  // Must come before bind, so that a restart can take the port again while old connections linger
  // in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("reuse address");
  acc.bind(*ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acc;
}

std::string hostPort(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Each connection gets its listener's part, sharing the core's lifetime.
template <class Parts>
using Serve = asio::awaitable<void> (*)(std::shared_ptr<Parts>, tcp::socket);

// One listener's live connections, in all and per remote address.
struct Admission {
  ListenerCaps caps;
  std::size_t open = 0;
  std::map<asio::ip::address, std::size_t> byAddress;
};

// `acc` refers to the acceptor inside the Core, which `core` keeps alive. The seats are shared
// with the completion handlers, as connections may end after this loop has.
template <class Parts>
asio::awaitable<void> acceptLoop(std::shared_ptr<Core> core, Parts Core::*part, tcp::acceptor& acc,
                                 Serve<Parts> serve, ListenerCaps caps) {
  auto ex = co_await asio::this_coro::executor;
  auto seats = std::make_shared<Admission>(Admission{caps});
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(kTuple);
    // `stopped` is looked at before the error: an accept on a closed acceptor can fail with
    // another code than operation_aborted, and would be retried for ever.
    if (core->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      core->log.print("accept" + kv("error", ec.message()));
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code peerEc;
    auto peer = addressKey(socket.remote_endpoint(peerEc).address());
    auto held = seats->byAddress.find(peer);
    // A peer whose address can't be read skips the per-address cap but still counts toward the
    // total. With perAddress 60, an address holding 60 connections has its next one refused.
    const std::size_t fromPeer = peerEc || held == seats->byAddress.end() ? 0 : held->second;
    const char* refused = nullptr;
    if (seats->open >= seats->caps.total) refused = "too many connections";
    else if (fromPeer >= seats->caps.perAddress) refused = "too many connections from one address";
    if (refused) {
      core->log.print("accept" + kv("refused", refused));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Answers and relayed frames go out as soon as they are written, never
    // held back waiting for the peer's delayed acknowledgement.
    boost::system::error_code nodelayEc;
    socket.set_option(tcp::no_delay(true), nodelayEc);
    // The seat is taken before the coroutine is spawned and given back in its completion handler,
    // which runs on a normal return and on an exception alike.
    ++seats->open;
    ++seats->byAddress[peer];
    std::shared_ptr<Parts> parts(core, &((*core).*part));
    asio::co_spawn(ex, serve(std::move(parts), std::move(socket)), [core, seats, peer](std::exception_ptr e) {
      --seats->open;
      // Erasing at zero keeps the map to addresses that have live connections.
      if (--seats->byAddress[peer] == 0) seats->byAddress.erase(peer);
      if (!e) return;
      // Rethrown here to log it, so that one connection's failure does not leave io_context::run
      // and stop the rest.
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        core->log.print("connection" + kv("internal_error", x.what()));
      }
    });
  }
}

}  // namespace

// The mapped test comes first: all mapped addresses share their first 8 bytes, so cutting them to
// a /64 would put every IPv4 peer under one key.
asio::ip::address addressKey(const asio::ip::address& peer) {
  if (!peer.is_v6()) return peer;
  auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

// An empty Error means the fault is valid. A new kind must be added to kKinds, or addConnectFault
// refuses it.
Error validateFault(const ConnectFault& f) {
  static constexpr std::string_view kKinds[] = {"refuse",     "no_challenge", "delay_challenge", "close_after",
                                                "text_after", "drop",         "fail_upgrade",    "go_silent"};
  if (std::find(std::begin(kKinds), std::end(kKinds), f.Kind) == std::end(kKinds))
    return Error::New("unknown fault kind " + json::quote(f.Kind));
  if (f.Kind == "no_challenge" && f.DeviceID.empty())
    return Error::New("no_challenge needs the device_id it admits unproven");
  if (f.Kind == "drop" && f.Stage != "after_hello" && f.Stage != "after_proof" && f.Stage != "after_verdict")
    return Error::New("drop needs stage after_hello, after_proof or after_verdict");
  if (f.Kind == "close_after" && (f.Status < 1000 || f.Status > 4999))
    return Error::New("close_after needs a status from 1000 to 4999");
  // Status 0 is let through as "not given".
  if (f.Kind == "fail_upgrade" && f.Status != 0 && (f.Status < 200 || f.Status > 599))
    return Error::New("fail_upgrade needs a status from 200 to 599");
  if (f.DelayMs < 0 || f.Times < 0) return Error::New("delay_ms and times may not be negative");
  return {};
}

// Members are built in their declared order, and log, accounts and names read `opt`, as `o` has
// been moved from. The lambda may run only after construction, since shared_from_this throws until
// a shared_ptr owns the Core.
Core::Core(asio::io_context& io, Options o)
    : ioc(io),
      opt(std::move(o)),
      log(opt.log ? opt.log : logfile::stderrWriter()),
      accounts(io, opt, log, [this] { return shared_from_this(); }),
      names{opt.domain} {}

// Runs on the network thread; a second call does nothing. Tunnels are closed with WebSocket code
// 1001 (going away) before closeAll cuts the sockets. The acceptors are closed but not reset,
// because the accept loops still refer to them.
void Core::shutdown() {
  if (stopped) return;
  tunnels.close(1001, "server stopping");
  stopped = true;
  boost::system::error_code ec;
  if (apiAcceptor) apiAcceptor->close(ec);
  if (publicAcceptor) publicAcceptor->close(ec);
  connections.closeAll();
  accounts.stateFile.finish();
}

std::pair<ListenerCaps, ListenerCaps> listenerCaps(const Options& opt, std::size_t descriptorLimit) {
  constexpr std::size_t kReserve = 64;
  // A limit of 1024 leaves 960: the control listener gets 240 and the public one 720, with 60 and
  // 180 per address. At 128 or less, 64 is assumed, which gives 16 and 48.
  std::size_t usable = descriptorLimit == 0 ? 16384 : descriptorLimit > 2 * kReserve ? descriptorLimit - kReserve : 64;
  // A set maxConnections goes to each listener in full; it is not split between them.
  ListenerCaps control{opt.maxConnections ? opt.maxConnections : std::max<std::size_t>(usable / 4, 16)};
  ListenerCaps pub{opt.maxConnections ? opt.maxConnections : std::max<std::size_t>(usable - usable / 4, 32)};
  for (auto* c : {&control, &pub})
    c->perAddress = opt.maxPerAddress ? opt.maxPerAddress : std::max<std::size_t>(c->total / 4, 8);
  return {control, pub};
}

}  // namespace detail

using detail::Core;

DevServer::DevServer(boost::asio::io_context& ioc, Options opt)
    : core_(std::make_shared<Core>(ioc, std::move(opt))) {}

DevServer::~DevServer() { stop(); }

Error DevServer::start() {
  auto& c = *core_;
  crypto::init();
  if (!c.opt.stateFile.empty()) {
    auto text = platform::readFile(c.opt.stateFile);
    // A file that does not exist is a first start with an empty store. Any other read error, or a
    // text that does not load, ends the start.
    if (text) {
      if (auto e = c.accounts.store.load(*text)) return e.wrap("read state " + c.opt.stateFile);
    } else if (!text.error().find<SysError>() || text.error().find<SysError>()->code != ENOENT) {
      return text.error();
    }
  }
  if (c.opt.tlsCert.empty() != c.opt.tlsKey.empty()) return Error::New("--tls-cert and --tls-key go together");
  if (!c.opt.tlsCert.empty()) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                         boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                         boost::asio::ssl::context::no_tlsv1_1,
                     ec);
    ctx->use_certificate_chain_file(c.opt.tlsCert, ec);
    if (ec)
      return Error::New("read certificate " + c.opt.tlsCert + ": " + ec.message());
    ctx->use_private_key_file(c.opt.tlsKey, boost::asio::ssl::context::pem, ec);
    if (ec)
      return Error::New("read key " + c.opt.tlsKey + ": " + ec.message());
    // Set only once both files have loaded. ControlParts refers to this pointer, and null there
    // means plain HTTP.
    c.tls = std::move(ctx);
  }
  // Every visitor and tunnel holds a descriptor: take what the system allows.
  auto [apiCaps, publicCaps] = detail::listenerCaps(c.opt, platform::raiseDescriptorLimit());
  // Both are bound before either is stored: if the second fails, the first closes with its local
  // variable.
  auto api = detail::listenOn(c.ioc, c.opt.listen);
  if (!api) return api.error();
  auto pub = detail::listenOn(c.ioc, c.opt.publicAddr);
  if (!pub) return pub.error();
  c.apiAcceptor.emplace(std::move(*api));
  c.publicAcceptor.emplace(std::move(*pub));
  // Read back from the socket, since port 0 in the options becomes a real port only at bind.
  c.apiPort = c.apiAcceptor->local_endpoint().port();
  c.names.port = c.publicAcceptor->local_endpoint().port();
  c.apiURL = std::string(c.tls ? "https://" : "http://") + detail::hostPort(c.apiAcceptor->local_endpoint());
  c.publicURL = "http://" + detail::hostPort(c.publicAcceptor->local_endpoint());
  // New at each start: 32 random bytes, 64 hex digits.
  c.adminToken = crypto::hex(crypto::randomBytes(32));
  auto onEnd = [](std::exception_ptr) {};
  // The loop keeps a reference to the acceptor, so it must be in place by now and not be replaced
  // while the loop runs.
  boost::asio::co_spawn(c.ioc, detail::acceptLoop(core_, &Core::control, *c.apiAcceptor, &detail::serveControl, apiCaps), onEnd);
  boost::asio::co_spawn(c.ioc, detail::acceptLoop(core_, &Core::front, *c.publicAcceptor, &detail::servePublic, publicCaps),
                        onEnd);
  c.log.print("start" + detail::kv("api", apiURL()) + detail::kv("public", publicURL()) +
              detail::kv("domain", c.opt.domain));
  return {};
}

// Returns before the shutdown has run. The handler holds the Core, so the destructor can use this
// too, but the io_context must still run for it to take effect.
void DevServer::stop() {
  boost::asio::post(core_->ioc, [core = core_] { core->shutdown(); });
}

std::string DevServer::apiURL() const { return core_->apiURL; }
std::string DevServer::publicURL() const { return core_->publicURL; }

// 0 until start has bound the listener.
std::uint16_t DevServer::apiPort() const { return core_->apiPort; }
std::uint16_t DevServer::publicPort() const { return core_->names.port; }
const std::string& DevServer::adminToken() const { return core_->adminToken; }

Error DevServer::addConnectFault(ConnectFault f) {
  if (auto e = detail::validateFault(f)) return e;
  core_->faults.add(std::move(f));
  return {};
}

void DevServer::addAPIFault(APIFault f) {
  core_->faults.add(std::move(f));
}

void DevServer::clearFaults() {
  core_->faults.clear();
}

// Returns at once; the name is moved into the handler because the tunnels belong to the network
// thread.
void DevServer::closeTunnel(std::string name, int status) {
  boost::asio::post(core_->ioc, [core = core_, name = std::move(name), status] {
    core->tunnels.end(name, status, "closed by a test");
  });
}

void DevServer::setUsage(std::string email, std::int64_t bytes) {
  boost::asio::post(core_->ioc, [core = core_, email = std::move(email), bytes] {
    // The day is taken when the handler runs, not at the call. changed() must follow the update,
    // or the new usage is not put down for writing.
    core->accounts.store.setUsage(email, bytes, core->accounts.today());
    core->accounts.changed();
  });
}

}  // namespace pellowbank::devserver
