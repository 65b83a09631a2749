// The public front door: HTTP/1.1 from visitors, routed by Host to the tunnel
// that serves the name. Each request travels on a stream of its own, its
// bytes unchanged, and the answer comes back unchanged. A parser that keeps
// nothing finds where each request and answer ends, so that visitors'
// keep-alive connections go on working; after a 101 answer the bytes are
// relayed raw both ways.

#include "devserver/detail/front.hpp"

#include "base/ascii.hpp"
#include "base/scope_exit.hpp"
#include "devserver/detail/front_exchange.hpp"
#include "devserver/detail/log_fields.hpp"

namespace pellowbank::devserver::detail {

namespace asio = boost::asio;

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A request's header is read in small pieces: an idle visitor then holds a
// few KiB, not a whole chunk.
constexpr std::size_t kHeaderRead = 4 * 1024;

// The name a Host value asks for under `domain`, or "" when it asks for none.
std::string nameFromHost(std::string_view host, std::string_view domain) {
  if (!host.empty() && host.front() != '[') {
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
  }
  std::string h = ascii::lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::string suffix = "." + std::string(domain);
  if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
  h.resize(h.size() - suffix.size());
  if (h.find('.') != std::string::npos) return {};
  return h;
}

// One visitor's connection: its requests one after another, each routed to
// the tunnel its Host names and logged.
class Visit {
 public:
  Visit(std::shared_ptr<FrontParts> parts, tcp::socket s)
      : parts_(std::move(parts)),
        visitor_(std::move(s), parts_->opt.bodyTimeout),
        exchange_(parts_->accounts, parts_->opt.bodyTimeout, visitor_) {}

  asio::awaitable<void> run() {
    auto closer = parts_->connections.track([this] { visitor_.close(); });
    // Also when a request's relay throws: the closer must not outlive the visit.
    ScopeExit untrack([&] { parts_->connections.untrack(closer); });
    for (int served = 0;; ++served) {
      bool more = co_await oneRequest(served == 0);
      if (!more) break;
    }
    co_await visitor_.finish();
  }

 private:
  // One of our own answers; the connection closes after it.
  asio::awaitable<void> refuse(unsigned status, std::string_view reason, std::string_view text) {
    tally_.status = status;
    co_await visitor_.refuse(status, reason, text);
  }

  void logLine(Clock::time_point start) {
    auto& r = *req_;
    parts_->log.print("public" + kv("host", r.host) + kv("method", r.method) +
                     kv("path", std::string_view(r.target).substr(0, r.target.find('?'))) + kv("status", tally_.status) +
                     kv("up", static_cast<std::int64_t>(tally_.up)) + kv("down", static_cast<std::int64_t>(tally_.down)) +
                     kv("ms", msSince(start)));
  }

  // Serves one request; false when the connection is over.
  asio::awaitable<bool> oneRequest(bool first) {
    req_.emplace();
    req_->header_limit(static_cast<std::uint32_t>(parts_->opt.maxHeaderBytes));
    req_->body_limit(boost::none);
    req_->eager(true);
    tally_ = {};
    auto& in = visitor_.in();

    // The header: the first byte within the idle time, the rest within the
    // header time.
    std::size_t pending = 0;
    auto deadline = Clock::time_point::max();
    if (in.size() > 0 || first) deadline = Clock::now() + parts_->opt.headerTimeout;
    for (;;) {
      if (in.size() > 0) {
        error_code ec;
        pending += feed(*req_, in, pending, ec);
        if (ec) {
          parts_->log.print("public" + kv("status", ec == http::error::header_limit ? 431 : 400) +
                           kv("error", ec.message()));
        }
        if (ec == http::error::header_limit) {
          co_await refuse(431, "Request Header Fields Too Large", "the request's header is too large.");
          co_return false;
        }
        if (ec) {
          co_await refuse(400, "Bad Request", "this is not an HTTP request.");
          co_return false;
        }
        // The limit counts the whole header (the parser's own check sees only
        // what is left to parse, about half of it).
        std::string_view seen(static_cast<const char*>(in.data().data()), in.size());
        std::size_t header = req_->is_header_done() ? seen.find("\r\n\r\n") + 4 : in.size();
        if (header > parts_->opt.maxHeaderBytes) {
          parts_->log.print("public" + kv("status", 431) + kv("error", "header too large"));
          co_await refuse(431, "Request Header Fields Too Large", "the request's header is too large.");
          co_return false;
        }
        if (req_->is_header_done()) break;
      }
      Clock::duration limit = parts_->opt.idleTimeout;
      if (deadline != Clock::time_point::max()) {
        limit = deadline - Clock::now();
        if (limit <= Clock::duration::zero()) limit = Clock::duration(1);
      }
      auto r = co_await visitor_.read(limit, kHeaderRead);
      if (r.timedOut && in.size() > 0) {
        parts_->log.print("public" + kv("status", 408) + kv("error", "header too slow"));
        co_await refuse(408, "Request Timeout", "the request's header took too long.");
        co_return false;
      }
      if (r.ec) co_return false;
      if (deadline == Clock::time_point::max()) deadline = Clock::now() + parts_->opt.headerTimeout;
    }
    auto start = Clock::now();
    bool keep = co_await route(pending);
    logLine(start);
    co_return keep;
  }

  asio::awaitable<bool> route(std::size_t pending) {
    auto& r = *req_;
    if (r.hosts != 1) {
      co_await refuse(400, "Bad Request", "the request needs exactly one Host header.");
      co_return false;
    }
    if (r.verb == http::verb::connect) {
      co_await refuse(405, "Method Not Allowed", "CONNECT is not served here.");
      co_return false;
    }
    auto name = nameFromHost(r.host, parts_->names.domain);
    const std::string* owner = name.empty() ? nullptr : parts_->accounts.store.ownerOf(name);
    if (!owner) {
      co_await refuse(404, "Not Found", "no site is published under this name.");
      co_return false;
    }
    auto tunnel = parts_->tunnels.find(name);
    if (!tunnel || !tunnel->session) {
      co_await refuse(502, "Bad Gateway", "the site " + name + " is not online right now.");
      co_return false;
    }
    if (parts_->accounts.overQuota(tunnel->email)) {
      co_await refuse(429, "Too Many Requests", "this site has used up its traffic for today.");
      co_return false;
    }
    auto s = co_await tunnel->session->open();
    if (!s) {
      co_await refuse(502, "Bad Gateway", "the site " + name + " is not online right now.");
      co_return false;
    }
    std::shared_ptr<yamux::Stream> stream = std::move(*s);
    std::string email = tunnel->email;
    bool keep = co_await exchange_.run(r, pending, std::move(stream), std::move(email), tally_);
    co_return keep;
  }

  std::shared_ptr<FrontParts> parts_;
  VisitorConn visitor_;
  Exchange exchange_;
  std::optional<Framer<true>> req_;
  Tally tally_;
};

}  // namespace

asio::awaitable<void> servePublic(std::shared_ptr<FrontParts> parts, tcp::socket socket) {
  Visit v(std::move(parts), std::move(socket));
  co_await v.run();
}

}  // namespace pellowbank::devserver::detail
