/*
 * Sends one HTTP request and follows its redirects, with a fresh connection for each hop. send
 * owns the loop and the context: it derives a child context for the time limits, calls roundTrip
 * per hop, and turns any failure into a RequestError through its fail lambda. roundTrip checks the
 * headers, dials and picks the plain or TLS form of exchange, which writes the request and reads
 * the answer. StallWatch runs beside them and cancels the same child context when bytes stop
 * coming, which closes the stream and so ends the pending read.
 */
#include "transport/http.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.hpp"
#include "base/await.hpp"
#include "transport/dialer.hpp"
#include "transport/detail/url.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {
constexpr int kMaxRequests = 10;  // the first request and nine redirects
// Five 1xx answers are skipped; a sixth is taken as the final answer, so a server can't keep the
// loop going without end.
constexpr int kMaxInformational = 5;
// 1 << 20 is 1,048,576 bytes, applied anew to each answer's header.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

using ascii::equalFold;

// "Get", "Post": the method as it opens an error's text.
std::string methodWord(std::string_view method) {
  // An empty method means GET. Otherwise the first letter stays and the rest is lowered: "DELETE"
  // gives "Delete".
  if (method.empty()) return "Get";
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = ascii::lower(out[i]);
  return out;
}

// Accepts the characters HTTP allows in method and field names. Spaces, colons and line breaks
// fail, so a name can't spill into the rest of the request.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is the one control character let through; CR and LF would start a new header line. Bytes
    // from 0x80 up pass.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Headers the framing owns; a caller's copy of them is not sent.
bool framingHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"})
    if (equalFold(name, h)) return true;
  return false;
}

bool isRedirect(int status) {
  // Other 3xx answers, such as 304, go back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string headerValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFold(k, name)) return v;
  // A missing header and an empty one look the same to the caller; send treats both as no redirect
  // target.
  return {};
}

void dropHeaders(Headers& h, std::initializer_list<std::string_view> names) {
  std::erase_if(h, [&](const auto& kv) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalFold(kv.first, n); });
  });
}

// Cancels its context once `stall` passes with nothing heard. Shared with the
// timer's handler, which may run after send() has returned.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  using Clock = std::chrono::steady_clock;
  StallWatch(const asio::any_io_executor& ex, Context ctx, std::chrono::milliseconds stall)
      : timer_(ex), ctx_(std::move(ctx)), stall_(stall), last_(Clock::now()) {}
  void arm() {
    timer_.expires_at(last_ + stall_);
    // shared_from_this needs an owning shared_ptr, so arm() is called after construction and not
    // from the constructor.
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->stopped_) return;
      // heard() only notes the time, and the timer catches up here. With a 30 s stall and a byte
      // at 20 s, the timer fires at 30 s, finds the limit is now 50 s, and arms itself for that.
      if (Clock::now() < self->last_ + self->stall_) return self->arm();
      // Set before the cancel, so whoever sees the context end can already tell a stall from the
      // overall limit.
      self->fired_ = true;
      self->ctx_.cancel();
    });
  }
  void heard() { last_ = Clock::now(); }
  void stop() {
    // The flag is needed beside cancel(): a handler already queued with success would otherwise
    // still cancel the context.
    stopped_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  // "no data for 30s": why the exchange ended.
  Error error() const {
    auto ms = stall_.count();
    // 30000 ms reads "30s", while 1500 ms has a remainder and reads "1500ms".
    std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return Error::Typed(NetError{true}, "no data for " + span + " (stalled)");
  }

 private:
  asio::steady_timer timer_;
  Context ctx_;
  std::chrono::milliseconds stall_;
  Clock::time_point last_;
  bool stopped_ = false;
  bool fired_ = false;
};

// What an exchange tells as bytes arrive: the stall watch (any read) and the
// caller's progress (the body's reads).
struct Listeners {
  StallWatch* watch = nullptr;
  const Progress* progress = nullptr;
  void heard() const {
    if (watch) watch->heard();
  }
  void body(std::size_t got, std::size_t announced) const {
    heard();
    // The pointer may be set while the function behind it is empty, and calling an empty
    // std::function throws.
    if (progress && *progress) (*progress)(got, announced);
  }
};

Error readError(const error_code& ec) {
  // The peer closed before the first byte of an answer; partial_message below means it closed in
  // the middle of one.
  if (ec == http::error::end_of_stream) return ErrEOF;
  if (ec == http::error::partial_message) return Error::Typed(NetError{false}, "unexpected EOF");
  return netError("read", ec);
}

// One request and its answer on a fresh connection. The body is read only
// when `wantBody` says so for the answer's status.
template <class S>
asio::awaitable<Result<HttpResponse>> exchange(S& stream, http::request<http::string_body>& req, bool head,
                                               std::size_t bodyLimit, const Listeners& on) {
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return netError("write", wec);

  boost::beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
  for (int informational = 0;; ++informational) {
    // A Beast parser reads one message, so each 1xx answer needs a new one. buf stays, as it may
    // already hold the start of the next answer.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // we stop at bodyLimit ourselves
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for it.
    if (head) parser->skip(true);
    auto [rec, rn] = co_await http::async_read_header(stream, buf, *parser, kTuple);
    if (rec) co_return readError(rec);
    on.heard();
    int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101 || informational >= kMaxInformational) break;
  }

  HttpResponse res;
  res.status = parser->get().result_int();
  for (const auto& f : parser->get()) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // A redirect's body is neither read nor reported; the connection is closed after it anyway.
  if (!isRedirect(res.status)) {
    auto announced = static_cast<std::size_t>(parser->content_length().value_or(0));
    // Reported once before the loop, so the caller learns the announced length, and hears of an
    // empty body too.
    on.body(parser->get().body().size(), announced);
    while (!parser->is_done() && parser->get().body().size() < bodyLimit) {
      auto [bec, bn] = co_await http::async_read_some(stream, buf, *parser, kTuple);
      if (bec == asio::ssl::error::stream_truncated && parser->need_eof()) break;  // no close_notify: still the end
      // The header is already in, so an end of stream here means a cut body and is reported as
      // "unexpected EOF".
      if (bec) co_return readError(bec == http::error::end_of_stream ? error_code(http::error::partial_message) : bec);
      on.body(std::min(parser->get().body().size(), bodyLimit), announced);
    }
    res.body = std::move(parser->get().body());
    // The last read may overshoot: with a limit of 10, 8 bytes held and 6 more read, 14 are cut to
    // 10.
    if (res.body.size() > bodyLimit) res.body.resize(bodyLimit);
  }
  co_return res;
}

asio::awaitable<Result<HttpResponse>> roundTrip(Context ctx, const ParsedURL& url, const std::string& method,
                                                const Headers& headers, const std::string& body,
                                                std::size_t bodyLimit, const Listeners& on) {
  auto ex = co_await asio::this_coro::executor;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(url.requestTarget);
  req.version(11);
  req.set(http::field::host, url.hostHeader);
  for (const auto& [k, v] : headers) {
    // Bad headers fail here, before a connection is opened.
    if (!isToken(k)) co_return Error::New("net/http: invalid header field name " + quoted(k));
    if (!validFieldValue(v)) co_return Error::New("net/http: invalid header field value for " + quoted(k));
    // insert, unlike set, keeps earlier fields of the same name, so repeated headers all go out.
    if (!framingHeader(k)) req.insert(k, v);
  }
  // An empty body is announced only where a body is expected.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req.set(http::field::content_length, std::to_string(body.size()));
  req.body() = body;

  auto dialed = co_await dial(ctx, url.target);
  if (!dialed) co_return dialed.error();
  Stream stream = std::move(*dialed);
  // Registered once the stream is in its final place, because the handler keeps a reference to it.
  OnCancel stop(ctx, ex, [&stream] { closeStream(stream); });
  Result<HttpResponse> res = Error::New("no answer");
  if (auto* plain = std::get_if<tcp::socket>(&stream)) res = co_await exchange(*plain, req, method == "HEAD", bodyLimit, on);
  else res = co_await exchange(std::get<TlsStream>(stream), req, method == "HEAD", bodyLimit, on);
  closeStream(stream);
  co_return res;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> send(Context parent, HttpRequest req, std::size_t bodyLimit, TimeLimits limits,
                                           Progress progress) {
  if (!req.method.empty() && !isToken(req.method)) co_return Error::New("net/http: invalid method " + quoted(req.method));
  std::string method = req.method.empty() ? "GET" : req.method;
  const std::string op = methodWord(method);
  // A child in both cases: the stall watch cancels ctx, and that must not end the caller's
  // context.
  Context ctx = limits.whole.count() > 0 ? parent.withTimeout(limits.whole) : parent.child();
  std::shared_ptr<StallWatch> watch;
  if (limits.stall.count() > 0) {
    watch = std::make_shared<StallWatch>(co_await asio::this_coro::executor, ctx, limits.stall);
    watch->arm();
  }
  // Stops the watch on every way out of the coroutine, including the early returns.
  struct StopWatch {
    StallWatch* w;
    ~StopWatch() {
      if (w) w->stop();
    }
  } stopWatch{watch.get()};
  const Listeners on{watch.get(), &progress};

  std::string current = req.url;
  auto fail = [&](const Error& cause) {
    Error why = cause;
    if (ctx.done()) {
      // The order matters: the caller's own end comes first, then a stall, and what remains is the
      // overall limit. The I/O error from the closed stream is replaced in all three cases.
      why = parent.done()               ? parent.err()
            : watch && watch->fired()   ? watch->error()
                                        : Error::TypedWrap(NetError{true}, "context deadline exceeded (Client.Timeout exceeded)",
                                                           ctx.err());
    }
    // Reads current at the time of the call, so the code below sets it to the new address before
    // failing on that address.
    std::string shown = redactedURL(current);
    return Error::TypedWrap(RequestError{op, shown}, op + " " + quoted(shown) + ": " + why.text(), why);
  };

  auto first = parseURL(current, {"http", "https"}, {"https"});
  if (!first) co_return fail(first.error());
  ParsedURL url = *first;
  Headers headers = std::move(req.headers);
  std::string body = std::move(req.body);

  for (int sent = 1;; ++sent) {
    auto res = co_await roundTrip(ctx, url, method, headers, body, bodyLimit, on);
    if (!res) co_return fail(res.error());
    std::string location = isRedirect(res->status) ? headerValue(res->headers, "Location") : std::string();
    // A redirect without a Location is an answer like any other.
    if (location.empty()) co_return std::move(*res);
    // The tenth answer is still returned if it is final; only a tenth redirect fails.
    if (sent >= kMaxRequests) co_return fail(Error::New("stopped after 10 redirects"));

    // Location may be relative, so it is resolved against the address just asked.
    auto next = resolveReference(current, location);
    if (!next) co_return fail(next.error());
    auto nextURL = parseURL(*next, {"http", "https"}, {"https"});
    if (!nextURL) {
      current = *next;
      co_return fail(nextURL.error());
    }
    if (auto refused = refuseRedirect(url, *nextURL)) {
      current = *next;
      co_return fail(refused);
    }
    if (res->status == 301 || res->status == 302 || res->status == 303) {
      // A POST redirected by 302 becomes a GET without body, while HEAD stays HEAD. 307 and 308
      // keep method and body.
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
      dropHeaders(headers, {"Content-Type", "Content-Length", "Content-Encoding"});
    } else if (!body.empty() && !sameHost(url, *nextURL)) {
      // A 307 or 308 would send the body again: the body (a sign-in token,
      // say) was meant for the host we asked, not for the one it points to.
      current = *next;
      co_return fail(Error::New("refusing to send the request's body to another host on a redirect"));
    }
    // Credentials stay with the host they were meant for.
    if (!sameHost(*first, *nextURL)) dropHeaders(headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
    current = *next;
    url = std::move(*nextURL);
  }
}

}  // namespace pellowbank::transport
