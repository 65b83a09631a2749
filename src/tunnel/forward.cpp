#include "tunnel/forward.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "base/context.hpp"
#include "base/scope_exit.hpp"

namespace pellowbank::tunnel {

namespace asio = boost::asio;

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLineBuffer = 4096;
// Relay buffers start small, since most requests and answers are, and many
// may wait at once (a slow site holds each upload task's buffer); one that a
// read fills grows to the large size, so that bulk data moves in large frames.
constexpr std::size_t kRelayStart = 4 * 1024;
constexpr std::size_t kRelayBuffer = 128 * 1024;
constexpr auto kDialLimit = std::chrono::seconds(5);
// The local site's status line: one that runs past this is no answer.
constexpr std::size_t kMaxStatusLine = 64 * 1024;

bool isSpace(std::string_view s, std::size_t i, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c == 0xC2 && i + 1 < s.size()) {  // U+0085, U+00A0
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    *len = 2;
    return d == 0x85 || d == 0xA0;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {  // U+1680
    *len = 3;
    return true;
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
    *len = 3;
    if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return true;  // U+2000-200A, 2028, 2029, 202F
    if (d == 0x81 && e == 0x9F) return true;                                            // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {  // U+3000
    *len = 3;
    return true;
  }
  *len = 1;
  return false;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t len;
  while (!s.empty() && isSpace(s, 0, &len)) s.remove_prefix(len);
  // Trailing: scan from the front to find the end of the last non-space.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    bool sp = isSpace(s, i, &len);
    i += len;
    if (!sp) end = i;
  }
  return s.substr(0, end);
}

// Reads until a line feed into `buf`; the line is buf[0, pos]. Gives the
// position after the line feed, or the error that came first.
template <class ReadSome>
asio::awaitable<Result<std::size_t>> readLine(std::string& buf, ReadSome readSome, std::size_t limit) {
  std::size_t scanned = 0;
  std::array<char, kLineBuffer> chunk;
  for (;;) {
    auto lf = buf.find('\n', scanned);
    if (lf != std::string::npos) co_return lf + 1;
    scanned = buf.size();
    if (buf.size() >= limit) co_return Error::New("line too long");
    auto n = co_await readSome(asio::buffer(chunk));
    if (!n) co_return n.error();
    buf.append(chunk.data(), *n);
  }
}

// A relay buffer, uninitialised, grown once a read fills it.
class RelayBuffer {
 public:
  asio::mutable_buffer get() {
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(size_);
    return asio::buffer(data_.get(), size_);
  }
  const char* data() const { return data_.get(); }
  void filled(std::size_t n) {
    if (n == size_ && size_ < kRelayBuffer) {
      data_.reset();
      size_ = kRelayBuffer;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = kRelayStart;
};

struct Local {
  explicit Local(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool closedByUs = false;  // set before our own close, so a failed read can tell
  void closeByUs() {
    closedByUs = true;
    boost::system::error_code ec;
    socket.close(ec);
  }
};

// Copies the stream's remaining request bytes to the local site, then closes
// the local connection whatever ended the copy.
asio::awaitable<void> upload(std::shared_ptr<yamux::Stream> stream, std::shared_ptr<Local> local,
                             std::string pending, std::shared_ptr<ExchangeTap> tap) {
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(local->socket, asio::buffer(pending), kTuple);
    if (ec) {
      local->closeByUs();
      co_return;
    }
  }
  pending = {};
  RelayBuffer buf;
  for (;;) {
    auto n = co_await stream->readSome(buf.get());
    if (!n) break;
    if (tap) tap->request(std::string_view(buf.data(), *n));
    auto [ec, w] = co_await asio::async_write(local->socket, asio::buffer(buf.data(), *n),
                                              kTuple);
    if (ec) break;
    buf.filled(*n);
  }
  local->closeByUs();
}

}  // namespace

std::pair<std::string, std::string> splitRequestLine(std::string_view line) {
  std::string words[2];
  int found = 0;
  std::size_t i = 0, len;
  while (i < line.size() && found < 2) {
    while (i < line.size() && isSpace(line, i, &len)) i += len;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line, i, &len)) ++i;
    if (i > start) words[found++] = std::string(line.substr(start, i - start));
  }
  return {words[0], words[1]};
}

std::string statusSummary(std::string_view line) {
  std::string_view t = trimSpace(line);
  auto sp = t.find(' ');
  if (sp == std::string_view::npos) return std::string(t);
  return std::string(t.substr(sp + 1));
}

namespace {

std::string localAnswer(std::string_view status, std::string_view message) {
  std::string body = "pellowbank: ";
  body += message;
  body += " on the tunnel owner's computer.\n";
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

std::string localErrorAnswer(std::string_view message) { return localAnswer("502 Bad Gateway", message); }

std::string localBusyAnswer() { return localAnswer("503 Service Unavailable", "too many requests at once"); }

std::size_t forwardingCap(std::size_t descriptorLimit) {
  constexpr std::size_t kReserve = 64;
  if (descriptorLimit == 0) return 16384;
  return descriptorLimit > 2 * kReserve ? descriptorLimit - kReserve : descriptorLimit / 2;
}

asio::awaitable<void> forwardWithin(std::shared_ptr<ForwardingSlots> slots, std::shared_ptr<yamux::Stream> stream,
                                    std::shared_ptr<LocalDialer> local, EventCallback callback,
                                    std::shared_ptr<CaptureStore> capture) {
  if (slots->used_ >= slots->cap_) {
    std::string answer = localBusyAnswer();
    (void)co_await stream->write(asio::buffer(answer));
    stream->close();
    co_return;
  }
  ++slots->used_;
  ScopeExit release([&slots] { --slots->used_; });
  co_await handleStream(std::move(stream), std::move(local), std::move(callback), std::move(capture));
}

asio::awaitable<Error> writeLocalError(yamux::Stream& sink, std::string_view message) {
  std::string answer = localErrorAnswer(message);
  co_return co_await sink.write(asio::buffer(answer));
}

namespace {

// How the stream ends once the forwarding is over: an orderly close, or a
// reset where the visitor must not take what arrived for a whole answer.
enum class StreamEnd { Close, Reset };

// Completes a request's event (kind, id, time taken up, duration) and hands
// it to the callback; notes what it said for the capture.
struct RequestReport {
  const EventCallback& callback;
  std::uint64_t id = nextRequestId();
  std::chrono::system_clock::time_point takeUp = std::chrono::system_clock::now();
  Clock::time_point started = Clock::now();
  bool given = false, failed = false;
  std::string failure;

  void operator()(Event ev) {
    ev.Kind = EventRequest;
    ev.Time = takeUp;
    ev.Duration = Clock::now() - started;
    ev.Id = id;
    given = true;
    failed = ev.Failed;
    if (failed) failure = ev.Status;
    if (callback) callback(std::move(ev));
  }
};

// What one forwarding holds beyond relay: the local connection once there
// is one, the capture's tap, and how the answer stopped.
struct Forwarding {
  std::shared_ptr<Local> local;
  std::shared_ptr<ExchangeTap> tap;
  AnswerEnd answerEnd = AnswerEnd::Open;
};

// Forwards one request. The caller closes the stream and the local connection.
asio::awaitable<StreamEnd> relay(std::shared_ptr<yamux::Stream> stream, Forwarding& fw, LocalDialer& dialer,
                                 RequestReport& report, CaptureStore* capture) {
  const LocalSite& site = dialer.site();
  auto ex = co_await asio::this_coro::executor;
  std::string in;
  auto lineEnd = co_await readLine(
      in, [&](asio::mutable_buffer b) { return stream->readSome(b); }, kMaxRequestLine);
  if (!lineEnd) co_return in.size() >= kMaxRequestLine ? StreamEnd::Reset : StreamEnd::Close;
  std::string requestLine = in.substr(0, *lineEnd);
  if (capture && (fw.tap = capture->begin(report.id, report.takeUp, report.started))) fw.tap->request(in);
  auto [method, path] = splitRequestLine(requestLine);
  Event ev;
  ev.Method = method;
  ev.Path = path;

  // Every address the host resolves to, within the dial limit.
  Context dialCtx = Context::Background().withTimeout(kDialLimit);
  auto dialed = co_await dialer.dial(dialCtx);
  if (!dialed) {
    ev.Status = "502 local site unreachable";
    ev.Failed = true;
    report(ev);
    std::string message = "could not reach " + site.address();  // named (g++ 12, base/await.hpp)
    (void)co_await writeLocalError(*stream, message);
    co_return StreamEnd::Close;
  }
  fw.local = std::make_shared<Local>(std::move(*dialed));
  Local* local = fw.local.get();

  auto [wec, wn] = co_await asio::async_write(local->socket, asio::buffer(requestLine),
                                              kTuple);
  if (wec) co_return StreamEnd::Close;
  asio::co_spawn(ex, upload(stream, fw.local, in.substr(*lineEnd), fw.tap), asio::detached);
  in.clear();

  std::string answer;
  auto statusEnd = co_await readLine(
      answer,
      [&](asio::mutable_buffer b) -> asio::awaitable<Result<std::size_t>> {
        auto [ec, n] = co_await local->socket.async_read_some(b, kTuple);
        if (ec) co_return Error::New(ec.message());
        co_return n;
      },
      kMaxStatusLine);
  if (!statusEnd) {
    ev.Failed = true;
    if (local->closedByUs) {
      ev.Status = "no answer in time";
      report(ev);
    } else {
      ev.Status = "502 local site closed the connection";
      report(ev);
      std::string message = site.address() + " closed the connection without answering";
      (void)co_await writeLocalError(*stream, message);
    }
    co_return StreamEnd::Close;
  }
  ev.Status = statusSummary(std::string_view(answer).substr(0, *statusEnd));
  if (fw.tap) {
    fw.tap->status(std::string_view(answer).substr(0, *statusEnd));
    fw.tap->answer(answer);
  }
  report(ev);

  // The status line and whatever came with it, then everything else. An
  // answer that the site breaks off (a reset, not an orderly end) resets the
  // stream: an answer delimited by the connection's end must not reach the
  // visitor as if it were whole.
  fw.answerEnd = AnswerEnd::Ours;  // unless the site ends it below
  Error sent = co_await stream->write(asio::buffer(answer));
  if (sent) co_return StreamEnd::Close;
  RelayBuffer buf;
  answer = {};
  for (;;) {
    auto [ec, n] = co_await local->socket.async_read_some(buf.get(), kTuple);
    if (ec) {
      if (ec == asio::error::eof) fw.answerEnd = AnswerEnd::SiteClosed;
      else if (!local->closedByUs) fw.answerEnd = AnswerEnd::SiteReset;
      co_return fw.answerEnd == AnswerEnd::SiteReset ? StreamEnd::Reset : StreamEnd::Close;
    }
    if (fw.tap) fw.tap->answer(std::string_view(buf.data(), n));
    Error werr = co_await stream->write(asio::buffer(buf.data(), n));
    if (werr) co_return StreamEnd::Close;
    buf.filled(n);
  }
}

}  // namespace

asio::awaitable<void> handleStream(std::shared_ptr<yamux::Stream> stream, std::shared_ptr<LocalDialer> dialer,
                                   EventCallback callback, std::shared_ptr<CaptureStore> capture) {
  RequestReport report{callback};
  Forwarding fw;
  StreamEnd end = co_await relay(stream, fw, *dialer, report, capture.get());
  if (fw.local) fw.local->closeByUs();
  if (fw.tap) fw.tap->end(report.given, report.failed, std::move(report.failure), fw.answerEnd);
  if (end == StreamEnd::Reset) stream->reset();
  else stream->close();
}

}  // namespace pellowbank::tunnel
