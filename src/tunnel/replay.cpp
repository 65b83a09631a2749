/*
 * Turns a captured HTTP request into bytes and plays them to the local site over a new connection,
 * following the answer to know when it is complete. replayRequest checks and builds the bytes;
 * replay dials, sends them from a detached coroutine and reads meanwhile, passing each piece to
 * the capture tap and then to AnswerWatch. A timer that closes the socket bounds the exchange, so
 * the read loop also ends on a silent site. The event is reported once: at the status line, or
 * after the loop if none came.
 */
#include "tunnel/replay.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "base/await.hpp"
#include "base/context.hpp"
#include "tunnel/detail/http_message.hpp"
#include "tunnel/exchange_detail.hpp"
#include "tunnel/forward.hpp"

namespace pellowbank::tunnel {

namespace asio = boost::asio;

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kDialLimit = std::chrono::seconds(5);
constexpr std::size_t kHeadLimit = 64 * 1024;

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// A space would split the request line and a line break would end it. Bytes from 0x80 up pass: the
// cast keeps them from comparing as negative.
bool validTarget(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
  });
}

bool validValue(std::string_view s) {
  // The explicit length 3 makes the NUL part of the searched set. An empty value passes.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Where an answer read from the site ends: its head (interim ones skipped),
// then its body by its framing, or the site's close.
class AnswerWatch {
 public:
  explicit AnswerWatch(std::string method) : method_(std::move(method)) {}

  // True once the answer is whole.
  bool feed(std::string_view b) {
    while (!b.empty() && !done_) {
      if (!headDone_) {
        const std::size_t before = head_.size();
        // Capped, so head_ never grows past kHeadLimit. The subtraction cannot wrap, as reaching
        // the limit ends the watch.
        head_.append(b.substr(0, kHeadLimit - before));
        // The blank line may be split between reads, so the search steps back three bytes: with
        // 100 bytes held it starts at 97.
        auto end = detail::headEnd(head_, before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          done_ = head_.size() >= kHeadLimit;  // no answer has a head that long
          return done_;
        }
        // end counts from the start of head_, so only the part that came with this read is taken
        // off: 100 held and a head of 120 takes 20 bytes of b, and the rest is body or another
        // head.
        b.remove_prefix(end - before);
        detail::Head h = detail::parseHead(std::string_view(head_).substr(0, end));
        const int code = detail::statusCode(h);
        head_.clear();
        if (code >= 100 && code < 200 && code != 101) continue;  // an interim answer
        headDone_ = true;
        framing_ = code == 101 ? detail::BodyFraming{} : detail::answerFraming(h, method_);
        remaining_ = framing_.length;
        done_ = framing_.kind == detail::Framing::None;
        continue;
      }
      switch (framing_.kind) {
        case detail::Framing::Length: {
          // The minimum is taken in 64 bits, so a large length is not cut where size_t is
          // narrower; the result fits, being at most b.size().
          auto take = std::min<std::uint64_t>(remaining_, b.size());
          remaining_ -= take;
          b.remove_prefix(static_cast<std::size_t>(take));
          done_ = remaining_ == 0;
          break;
        }
        case detail::Framing::Chunked:
          b.remove_prefix(chunks_.feed(b, nullptr, 0));
          // Broken chunking ends the answer too, since no end can be found after it.
          done_ = chunks_.done() || chunks_.failed();
          break;
        default:
          return false;  // until the site closes
      }
    }
    return done_;
  }

 private:
  std::string method_, head_;
  bool headDone_ = false, done_ = false;
  detail::BodyFraming framing_;
  std::uint64_t remaining_ = 0;
  detail::Dechunker chunks_;
};

// Held by the read loop, the sender and the timer, so the socket outlives whichever finishes
// first.
struct SiteConn {
  explicit SiteConn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool timedOut = false;
};

// Both arguments are by value: the coroutine is detached, and the buffer points into its own copy
// of the request. A failed write is ignored, as the outcome is judged from what the reader gets.
asio::awaitable<void> sendAll(std::shared_ptr<SiteConn> conn, std::string request) {
  (void)co_await asio::async_write(conn->socket, asio::buffer(request), kTuple);
}

}  // namespace

Result<std::string> replayRequest(const ExchangeSnapshot& original, const std::optional<ReplayEdit>& edit) {
  if (!edit) {
    auto kept = keptRequest(original);
    if (!kept) return Error::New("body_incomplete");
    return std::move(*kept);
  }
  if (!isToken(edit->method) || !validTarget(edit->target)) return Error::New("bad_arguments");
  std::string version = detail::parseHead(original.request.head).first[2];
  if (!version.starts_with("HTTP/")) version = "HTTP/1.1";
  std::string out = edit->method + " " + edit->target + " " + version + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(edit->body.size()) + "\r\n";
  bool lengthSet = false;
  for (const auto& [name, value] : edit->headers) {
    if (!isToken(name) || !validValue(value)) return Error::New("bad_arguments");
    // The edited body goes out unchunked, so its length alone must frame it.
    if (ascii::equalFold(name, "transfer-encoding")) continue;
    if (ascii::equalFold(name, "content-length")) {
      // The first Content-Length keeps its place but gets the real size; repeats are dropped. With
      // body "abc", headers saying 10 and 7 become a single "Content-Length: 3".
      if (!lengthSet) out += length;
      lengthSet = true;
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  if (!lengthSet) out += length;
  return out + "\r\n" + edit->body;
}

asio::awaitable<Result<std::uint64_t>> replay(LocalDialer& dialer, CaptureStore& store, const EventCallback& callback,
                                              std::string request, std::uint64_t replayOf,
                                              std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Dialing has its own limit; the caller's starts after the connection is made, so by default a
  // replay may take 5 + 30 seconds.
  Context dialCtx = Context::Background().withTimeout(kDialLimit);
  auto dialed = co_await dialer.dial(dialCtx);
  if (!dialed) co_return Error::New("local_unreachable");
  auto conn = std::make_shared<SiteConn>(std::move(*dialed));

  Event ev{.Kind = EventRequest, .Time = std::chrono::system_clock::now(), .Id = nextRequestId(), .Replay = true};
  const auto started = Clock::now();
  auto [method, path] = splitRequestLine(std::string_view(request).substr(0, request.find('\n')));
  ev.Method = method;
  ev.Path = path;
  auto tap = store.begin(ev.Id, ev.Time, started, replayOf);
  auto report = [&] {
    // Measured when reported, so for an answered request it is the time to the status line, not to
    // the end of the body.
    ev.Duration = Clock::now() - started;
    if (callback) callback(ev);
  };

  asio::steady_timer timer(ex, limit);
  timer.async_wait([conn](boost::system::error_code ec) {
    // Cancelling the timer lands here too, and must not count as a timeout.
    if (ec) return;
    conn->timedOut = true;
    conn->socket.close(ec);
  });
  // Must come before the request is moved into the sender.
  if (tap) tap->request(request);
  // Sent alongside the reading: a site that answers before taking the whole body could otherwise
  // stall both sides on full buffers.
  asio::co_spawn(ex, sendAll(conn, std::move(request)), asio::detached);

  AnswerWatch watch(method);
  std::string line;  // the status line, until it is whole
  bool reported = false;
  AnswerEnd how = AnswerEnd::Ours;
  char buf[16 * 1024];
  for (bool whole = false; !whole;) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(buf), kTuple);
    std::string_view got(buf, n);
    if (!reported && n > 0) {
      line.append(got.substr(0, std::min(got.size(), kHeadLimit)));
      if (auto lf = line.find('\n'); lf != std::string::npos) {
        line.resize(lf + 1);
        if (tap) tap->status(line);
        ev.Status = statusSummary(line);
        report();
        reported = true;
      }
    }
    if (tap && n > 0) tap->answer(got);
    whole = watch.feed(got);
    if (ec) {
      // The timeout is checked first, because our own close also fails the read and would pass for
      // a reset by the site.
      how = conn->timedOut ? AnswerEnd::Ours : ec == asio::error::eof ? AnswerEnd::SiteClosed : AnswerEnd::SiteReset;
      break;
    }
  }
  timer.cancel();
  boost::system::error_code ignored;
  // Also ends a send still under way when the answer finished early.
  conn->socket.close(ignored);
  if (!reported) {
    // Failed means that no status line came; an answer cut off later keeps its status, and only
    // `how` tells of the cut.
    ev.Failed = true;
    ev.Status = conn->timedOut ? "no answer in time" : "502 local site closed the connection";
    report();
  }
  if (tap) tap->end(true, ev.Failed, ev.Status, how);
  co_return ev.Id;
}

}  // namespace pellowbank::tunnel
