// The public front door: HTTP/1.1 from visitors, routed by Host to the tunnel
// that serves the name. Each request travels on a stream of its own, its
// bytes unchanged, and the answer comes back unchanged. A parser that keeps
// nothing finds where each request and answer ends, so that visitors'
// keep-alive connections go on working; after a 101 answer the bytes are
// relayed raw both ways.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "devserver/core.hpp"
#include "devserver/framing.hpp"
#include "devserver/socket_deadlines.hpp"

namespace pellowbank::devserver::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;
// A request's header is read in small pieces: an idle visitor then holds a
// few KiB, not a whole chunk.
constexpr std::size_t kHeaderRead = 4 * 1024;
constexpr std::size_t kAnswerHeaderLimit = 64 * 1024;
// Bytes of a visitor's next requests held while an answer is on its way.
constexpr std::size_t kPipelineCap = 64 * 1024;
// Bytes of a body's framing (a chunk-size line, a trailer) held while they
// do not parse yet: a line that never ends must not grow the buffer.
constexpr std::size_t kFramingLimit = 16 * 1024;

std::string page(unsigned status, std::string_view reason, std::string_view text) {
  std::string body = "pellowbank: " + std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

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

class Visit {
 public:
  Visit(std::shared_ptr<Core> core, tcp::socket s)
      : core_(std::move(core)),
        sock_(std::move(s)),
        deadlines_(sock_),
        uploadEnded_(sock_.get_executor(), Clock::time_point::max()) {}

  asio::awaitable<void> run() {
    auto closer = core_->track([this] {
      error_code ec;
      sock_.close(ec);
    });
    for (int served = 0;; ++served) {
      bool more = co_await oneRequest(served == 0);
      if (!more) break;
    }
    if (refused_) {
      co_await lingerClose(sock_);
    }
    core_->untrack(closer);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sock_.close(ec);
  }

 private:
  struct ReadResult {
    error_code ec;
    std::size_t n = 0;
    bool timedOut = false;
  };

  // Reads what the visitor sends next into `in_`, for at most `limit`
  // (none when zero).
  asio::awaitable<ReadResult> readVisitor(Clock::duration limit, std::size_t most = kChunk) {
    auto buf = in_.prepare(most);
    ReadResult r;
    const bool limited = limit != Clock::duration::zero();
    if (limited) deadlines_.set(SocketDeadlines::Read, Clock::now() + limit);
    std::tie(r.ec, r.n) = co_await sock_.async_read_some(buf, tok);
    if (limited) {
      deadlines_.clear(SocketDeadlines::Read);
      if (r.ec && deadlines_.expired(SocketDeadlines::Read)) {  // bytes that came in time still count
        r.timedOut = true;
        r.ec = asio::error::timed_out;
        co_return r;
      }
    }
    if (!r.ec) in_.commit(r.n);
    co_return r;
  }

  asio::awaitable<bool> writeVisitor(const void* data, std::size_t n) {
    deadlines_.set(SocketDeadlines::Write, Clock::now() + core_->opt.bodyTimeout);
    auto [ec, written] = co_await asio::async_write(sock_, asio::buffer(data, n), tok);
    deadlines_.clear(SocketDeadlines::Write);
    co_return !ec;
  }

  // One of our own answers; the connection closes after it.
  asio::awaitable<void> refuse(unsigned status, std::string_view reason, std::string_view text) {
    status_ = status;
    refused_ = true;
    auto p = page(status, reason, text);
    co_await writeVisitor(p.data(), p.size());
  }

  void logLine(Clock::time_point start) {
    auto& r = *req_;
    core_->log.print("public" + kv("host", r.host) + kv("method", r.method) +
                     kv("path", std::string_view(r.target).substr(0, r.target.find('?'))) + kv("status", status_) +
                     kv("up", static_cast<std::int64_t>(up_)) + kv("down", static_cast<std::int64_t>(down_)) +
                     kv("ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  }

  // Serves one request; false when the connection is over.
  asio::awaitable<bool> oneRequest(bool first) {
    req_.emplace();
    req_->header_limit(static_cast<std::uint32_t>(core_->opt.maxHeaderBytes));
    req_->body_limit(boost::none);
    req_->eager(true);
    status_ = 0;
    up_ = down_ = 0;
    requestDone_ = answerDone_ = answered_ = upgraded_ = visitorGone_ = closeAfter_ = answerStarted_ = false;
    badRequest_ = false;
    answerKeepAlive_ = false;
    out_.clear();

    // The header: the first byte within the idle time, the rest within the
    // header time.
    std::size_t pending = 0;
    auto deadline = Clock::time_point::max();
    if (in_.size() > 0 || first) deadline = Clock::now() + core_->opt.headerTimeout;
    for (;;) {
      if (in_.size() > 0) {
        error_code ec;
        pending += feed(*req_, in_, pending, ec);
        if (ec) {
          core_->log.print("public" + kv("status", ec == http::error::header_limit ? 431 : 400) +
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
        if (req_->is_header_done()) break;
      }
      Clock::duration limit = core_->opt.idleTimeout;
      if (deadline != Clock::time_point::max()) {
        limit = deadline - Clock::now();
        if (limit <= Clock::duration::zero()) limit = Clock::duration(1);
      }
      auto r = co_await readVisitor(limit, kHeaderRead);
      if (r.timedOut && in_.size() > 0) {
        core_->log.print("public" + kv("status", 408) + kv("error", "header too slow"));
        co_await refuse(408, "Request Timeout", "the request's header took too long.");
        co_return false;
      }
      if (r.ec) co_return false;
      if (deadline == Clock::time_point::max()) deadline = Clock::now() + core_->opt.headerTimeout;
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
    auto name = nameFromHost(r.host, core_->opt.domain);
    const std::string* owner = name.empty() ? nullptr : core_->store.ownerOf(name);
    if (!owner) {
      co_await refuse(404, "Not Found", "no site is published under this name.");
      co_return false;
    }
    auto tunnel = core_->tunnels.find(name);
    if (!tunnel || !tunnel->session) {
      co_await refuse(502, "Bad Gateway", "the site " + name + " is not online right now.");
      co_return false;
    }
    email_ = tunnel->email;
    if (core_->overQuota(email_)) {
      co_await refuse(429, "Too Many Requests", "this site has used up its traffic for today.");
      co_return false;
    }
    auto s = co_await tunnel->session->open();
    if (!s) {
      co_await refuse(502, "Bad Gateway", "the site " + name + " is not online right now.");
      co_return false;
    }
    stream_ = std::move(*s);
    pending_ = pending;
    co_await uploadBesideDownload();
    if (upgraded_) {
      co_await relayRaw();
      stream_.reset();
      co_return false;
    }
    bool finished = requestDone_ && answerDone_ && !visitorGone_;
    if (finished) stream_->close();
    else stream_->reset();
    stream_.reset();
    co_return finished && !closeAfter_ && req_->keep_alive() && answerKeepAlive_;
  }

  // The rate limit's pause before bytes that go too fast.
  asio::awaitable<void> pause(Clock::duration wait) {
    asio::steady_timer timer(sock_.get_executor(), wait);
    co_await timer.async_wait(tok);
  }

  // The request's upload and the answer's download at once, until both end.
  // The upload runs as a coroutine of its own (a parallel group would spawn
  // two, with cancellation slots, for every request).
  asio::awaitable<void> uploadBesideDownload() {
    uploading_ = true;
    asio::co_spawn(
        sock_.get_executor(),
        [this]() -> asio::awaitable<void> {
          // Not a scope guard: a frame destroyed unfinished (the loop gone)
          // must not touch the visit.
          try {
            co_await upload();
          } catch (...) {
            uploadFailure_ = std::current_exception();
          }
          uploading_ = false;
          uploadEnded_.cancel();
        },
        asio::detached);
    std::exception_ptr downloadFailure;
    try {
      co_await download();
    } catch (...) {
      // The upload must end before the visit does: it reads the visitor.
      downloadFailure = std::current_exception();
      error_code ec;
      sock_.cancel(ec);
      stream_->reset();
    }
    while (uploading_) co_await uploadEnded_.async_wait(tok);
    if (downloadFailure) std::rethrow_exception(downloadFailure);
    if (uploadFailure_) std::rethrow_exception(std::exchange(uploadFailure_, nullptr));
  }

  asio::awaitable<bool> toStream(const void* data, std::size_t n) {
    if (auto wait = core_->meter(email_, n); wait > Clock::duration::zero()) co_await pause(wait);
    auto e = co_await stream_->write(asio::buffer(data, n));
    if (e) co_return false;
    up_ += n;
    co_return true;
  }

  asio::awaitable<bool> toVisitor(const void* data, std::size_t n) {
    if (auto wait = core_->meter(email_, n); wait > Clock::duration::zero()) co_await pause(wait);
    bool ok = co_await writeVisitor(data, n);
    if (!ok) co_return false;
    down_ += n;
    co_return true;
  }

  // Visitor to stream: the request to its end, then an eye on the visitor
  // until the answer is done.
  asio::awaitable<void> upload() {
    bool sent = co_await toStream(in_.data().data(), pending_);
    if (!sent) {
      closeAfter_ = true;
      co_return;
    }
    in_.consume(pending_);
    while (!req_->is_done()) {
      if (answered_) {  // the answer came before the whole request
        closeAfter_ = true;
        co_return;
      }
      if (in_.size() > 0) {
        error_code ec;
        auto n = feed(*req_, in_, 0, ec);
        if (ec || (n == 0 && in_.size() > kFramingLimit)) {  // a body that breaks its own framing
          badRequest_ = true;
          closeAfter_ = true;
          stream_->reset();
          co_return;
        }
        if (n > 0) {
          bool ok = co_await toStream(in_.data().data(), n);
          if (!ok) {
            closeAfter_ = true;
            co_return;
          }
          in_.consume(n);
          continue;
        }
      }
      auto r = co_await readVisitor(core_->opt.bodyTimeout);
      if (answered_) {  // the answer came before the whole request
        closeAfter_ = true;
        co_return;
      }
      if (r.ec) {
        visitorGone_ = true;
        stream_->reset();
        co_return;
      }
    }
    requestDone_ = true;
    // Notices a visitor that leaves while the site thinks, and keeps any
    // pipelined requests for later.
    while (!answered_ && in_.size() < kPipelineCap) {
      auto r = co_await readVisitor(Clock::duration::zero());
      if (answered_) co_return;
      if (r.ec) {
        visitorGone_ = true;
        stream_->reset();
        co_return;
      }
    }
  }

  // Stream to visitor: the answer to its end (interim 1xx answers and all).
  asio::awaitable<void> download() {
    auto fresh = [&] {
      resp_.emplace();
      resp_->header_limit(static_cast<std::uint32_t>(kAnswerHeaderLimit));
      resp_->body_limit(boost::none);
      resp_->eager(true);
      if (req_->verb == http::verb::head) resp_->skip(true);
    };
    fresh();
    // Answer bytes at the front of out_ that the parser took. A header is
    // held until it is whole, so that a bad one still gets our own answer.
    std::size_t parsed = 0;
    for (;;) {
      if (out_.size() > parsed) {
        error_code ec;
        auto n = feed(*resp_, out_, parsed, ec);
        parsed += n;
        if (ec) {
          if (!answerStarted_) {
            co_await refuse(502, "Bad Gateway", "the site's answer was not HTTP.");
          }
          closeAfter_ = true;
          break;
        }
        if (parsed > 0 && resp_->is_header_done()) {
          answerStarted_ = true;
          bool ok = co_await toVisitor(out_.data().data(), parsed);
          if (!ok) {
            visitorGone_ = true;
            break;
          }
          out_.consume(parsed);
          parsed = 0;
        }
        if (n == 0 && out_.size() - parsed > kFramingLimit) {  // a chunk line or trailer without end
          closeAfter_ = true;
          break;
        }
        if (resp_->is_done()) {
          status_ = static_cast<unsigned>(resp_->status);
          if (status_ == 101) {
            upgraded_ = true;
            break;
          }
          if (status_ >= 100 && status_ < 200) {
            fresh();
            continue;
          }
          answerDone_ = true;
          answerKeepAlive_ = resp_->keep_alive();
          break;
        }
        if (n > 0) continue;
      }
      auto r = co_await stream_->readSome(out_.prepare(kChunk));
      if (!r) {
        if (r.error().is(ErrEOF) && resp_->is_header_done() && resp_->need_eof()) {
          // An answer without a length ends with its stream.
          error_code ec;
          resp_->put_eof(ec);
          status_ = static_cast<unsigned>(resp_->status);
          answerDone_ = !ec;
        } else if (badRequest_ && !answerStarted_ && !visitorGone_) {
          co_await refuse(400, "Bad Request", "the request's body breaks its own framing.");
        } else if (!answerStarted_ && !visitorGone_) {
          co_await refuse(502, "Bad Gateway", "the site's computer gave no answer.");
        }
        closeAfter_ = true;
        break;
      }
      out_.commit(*r);
    }
    // A request still uploading after its answer has nowhere to go.
    if (!upgraded_ && (!answerDone_ || !requestDone_)) stream_->reset();
    answered_ = true;
    // Wakes the upload's wait on the visitor; nothing else of ours is
    // pending on the socket now.
    error_code ec;
    sock_.cancel(ec);
  }

  // After a 101: bytes both ways, unchanged, until both sides are done.
  asio::awaitable<void> relayRaw() { co_await (rawUp() && rawDown()); }

  asio::awaitable<void> rawUp() {
    if (in_.size() > 0) {
      bool ok = co_await toStream(in_.data().data(), in_.size());
      if (!ok) co_return;
      in_.consume(in_.size());
    }
    for (;;) {
      auto r = co_await readVisitor(Clock::duration::zero());
      if (r.ec) {
        if (r.ec == asio::error::eof) stream_->close();
        else stream_->reset();
        co_return;
      }
      bool ok = co_await toStream(in_.data().data(), in_.size());
      if (!ok || core_->overQuota(email_)) {
        stream_->reset();
        error_code ec;
        sock_.close(ec);
        co_return;
      }
      in_.consume(in_.size());
    }
  }

  asio::awaitable<void> rawDown() {
    for (;;) {
      if (out_.size() > 0) {
        bool ok = co_await toVisitor(out_.data().data(), out_.size());
        if (!ok || core_->overQuota(email_)) {
          stream_->reset();
          error_code ec;
          sock_.close(ec);
          co_return;
        }
        out_.consume(out_.size());
      }
      auto r = co_await stream_->readSome(out_.prepare(kChunk));
      if (!r) {
        error_code ec;
        if (r.error().is(ErrEOF)) sock_.shutdown(tcp::socket::shutdown_send, ec);
        else sock_.close(ec);
        co_return;
      }
      out_.commit(*r);
    }
  }

  std::shared_ptr<Core> core_;
  tcp::socket sock_;
  SocketDeadlines deadlines_;
  asio::steady_timer uploadEnded_;  // cancelled when an upload ends
  bool uploading_ = false;
  std::exception_ptr uploadFailure_;
  beast::flat_buffer in_;   // visitor bytes not yet sent on
  beast::flat_buffer out_;  // answer bytes not yet sent on
  std::optional<Framer<true>> req_;
  std::optional<Framer<false>> resp_;
  std::shared_ptr<yamux::Stream> stream_;
  std::string email_;
  std::size_t pending_ = 0;  // bytes at the front of in_ that the parser took already
  unsigned status_ = 0;
  std::uint64_t up_ = 0, down_ = 0;
  bool requestDone_ = false, answerDone_ = false, answered_ = false, upgraded_ = false;
  bool visitorGone_ = false, closeAfter_ = false, answerStarted_ = false, answerKeepAlive_ = false;
  bool refused_ = false;
  bool badRequest_ = false;  // the request's body broke its framing
};

}  // namespace

asio::awaitable<void> servePublic(std::shared_ptr<Core> core, tcp::socket socket) {
  Visit v(std::move(core), std::move(socket));
  co_await v.run();
}

}  // namespace pellowbank::devserver::detail
