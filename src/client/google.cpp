/*
 * Obtains a Google ID token through a browser that the caller's callback opens. GoogleSignIn
 * listens on a loopback port, opens the authorization page with a random state and a PKCE
 * challenge, and sleeps on a timer until CallbackServer has an outcome or the sign-in's context
 * ends. The server checks the callback, answers with a page and then hands over the outcome; its
 * code goes to exchangeCode, which trades it and the verifier for the token. Settings are shared
 * under a mutex and copied out, while the server's state has no lock and relies on the executor's
 * single thread.
 */
#include "client/google.hpp"

#include <algorithm>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parser.hpp>

#include "base/await.hpp"
#include "base/context_asio.hpp"
#include "client/api.hpp"
#include "crypto/crypto.hpp"
#include "protocol/json.hpp"
#include "transport/http.hpp"

namespace pellowbank::client {

namespace detail {
// Both must point at a string, since settingsLocked copies them into std::string. An empty client
// ID makes GoogleSignIn return ErrGoogleNotConfigured.
extern const char* const kBuildGoogleClientID;
extern const char* const kBuildGoogleClientSecret;

// The members of the token endpoint's reply that matter here.
struct TokenAnswer {
  std::string IDToken;
  std::string Error;
  std::string Desc;
};
}  // namespace detail

}  // namespace pellowbank::client

// Stands outside pellowbank::client because a specialization must be declared in a namespace
// enclosing its template, and ahead of the decoding in exchangeCode that uses it.
template <>
struct pellowbank::json::Fields<pellowbank::client::detail::TokenAnswer> {
  using T = pellowbank::client::detail::TokenAnswer;
  static constexpr auto list =
      std::tuple{field("id_token", &T::IDToken), field("error", &T::Error), field("error_description", &T::Desc)};
};

namespace pellowbank::client {

// errorCode matches this object itself, not its text, to give "google_not_configured".
const Error ErrGoogleNotConfigured = Error::New("Google sign-in is not configured in this build");

// Both arguments must be string literals: the compiler joins them with the markup around them, so
// the views below point at static storage. They go in as raw HTML, without escaping.
#define PB_SIGN_IN_PAGE(heading, paragraph)                                                                     \
  "<!DOCTYPE html>\n"                                                                                           \
  "<html lang=\"uz\">\n"                                                                                        \
  "<head>\n"                                                                                                    \
  "<meta charset=\"utf-8\">\n"                                                                                  \
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"                                  \
  "<title>Pellowbank</title>\n"                                                                                 \
  "</head>\n"                                                                                                   \
  "<body style=\"font-family:system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;" \
  "background:#f6f7fb;color:#1a1d29\">\n"                                                                       \
  "<div style=\"text-align:center;padding:2rem\">\n"                                                            \
  "<h1 style=\"font-size:1.5rem\">" heading "</h1>\n"                                                           \
  "<p>" paragraph "</p>\n"                                                                                      \
  "</div>\n"                                                                                                    \
  "</body>\n"                                                                                                   \
  "</html>\n"

const std::string_view kSignInSuccessPage =
    PB_SIGN_IN_PAGE("Kirish muvaffaqiyatli", "Bu oynani yopib, Pellowbank ilovasiga qaytishingiz mumkin.");
const std::string_view kSignInFailurePage =
    PB_SIGN_IN_PAGE("Kirish amalga oshmadi", "Pellowbank ilovasiga qayting va qayta urinib ko'ring.");

#undef PB_SIGN_IN_PAGE

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace http = beast::http;
using tcp = asio::ip::tcp;

// What a callback hands to the waiting sign-in.
struct result {
  std::string code;
  Error err;
};

constexpr auto kHeaderReadLimit = std::chrono::seconds(10);
// A request with a longer body fails in the parser, which ends that connection without an answer.
constexpr std::size_t kCallbackBodyLimit = 1 << 20;

// Guards the object behind settingsLocked. Hold it for as long as the returned reference is in
// use, and not across a co_await.
std::mutex settingsMu;

// The first call fills in the build's client ID and secret; the other members keep the defaults of
// GoogleSettings.
GoogleSettings& settingsLocked() {
  static GoogleSettings s = [] {
    GoogleSettings b;
    b.GoogleClientID = detail::kBuildGoogleClientID;
    b.GoogleClientSecret = detail::kBuildGoogleClientSecret;
    return b;
  }();
  return s;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding, "+" as space in query members. Nothing on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the "%". In "a%4" the sign is at 1 and the size is 3, so 3 >= 3
      // rejects it; "a%41" passes and gives "aA".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of member `name` in a raw query; "" when absent. Members
// that do not decode, or hold a ";", are skipped.
std::string queryValue(std::string_view query, std::string_view name) {
  // Each pass cuts one member off the front, so the loop ends when nothing is left.
  // "state=%zz&state=ok" gives "ok", as the first member does not decode, and a member without "="
  // has an empty value.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    if (!key) continue;
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!value) continue;
    if (*key == name) return std::move(*value);
  }
  return {};
}

// The loopback server of one sign-in. It and its connections live on the
// executor's one thread; close() ends them all.
class CallbackServer : public std::enable_shared_from_this<CallbackServer> {
 public:
  CallbackServer(tcp::acceptor acceptor, std::string state)
      : acceptor_(std::move(acceptor)), state_(std::move(state)), wake_(acceptor_.get_executor()) {
    // Never expires by itself, so a wait on it ends only by being cancelled.
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  // Needs an object already owned by a shared_ptr. The coroutine holds a reference of its own, so
  // the server lives on until acceptLoop has ended.
  void start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), asio::detached); }

  void close() {
    // Set before anything is closed: the coroutines that closing wakes test it and leave their
    // loops.
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& weak : conns_)
      if (auto c = weak.lock()) c->socket().close(ec);
    conns_.clear();
  }

  bool ready() const { return slot_.has_value(); }
  // Call only when ready() is true, and once, since the outcome is moved out while the slot still
  // counts as filled.
  result take() { return std::move(*slot_); }
  // Its pending wait ends when the slot is filled.
  asio::steady_timer& wake() { return wake_; }

 private:
  // Static with `self` by value, so the coroutine frame owns the server while suspended; a member
  // coroutine would keep only a bare `this`.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<CallbackServer> self) {
    auto ex = self->acceptor_.get_executor();
    while (!self->closed_) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kTuple);
      // Tested before the error, because close() also makes the pending accept fail, and that must
      // end the loop rather than lead to a pause and a retry.
      if (self->closed_) break;
      if (ec) {
        // Out of descriptors and the like: pause rather than spin.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      auto conn = std::make_shared<beast::tcp_stream>(std::move(sock));
      // Drops finished connections at each accept, so the list does not grow with every connection
      // of a long sign-in.
      std::erase_if(self->conns_, [](const auto& w) { return w.expired(); });
      self->conns_.push_back(conn);
      asio::co_spawn(ex, serve(self, std::move(conn)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<CallbackServer> self, std::shared_ptr<beast::tcp_stream> conn) {
    // Lives across requests because a read may already have fetched bytes of the next one; the
    // parser handles a single message and is made anew each round.
    beast::flat_buffer buf;
    while (!self->closed_) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kCallbackBodyLimit);
      // Covers an idle keep-alive connection too.
      conn->expires_after(kHeaderReadLimit);
      auto [ec, n] = co_await http::async_read_header(*conn, buf, parser, kTuple);
      if (ec) break;
      conn->expires_never();
      // A request without a body is complete once its header is read, and then there is nothing
      // more to wait for.
      if (!parser.is_done()) {
        auto [ec2, n2] = co_await http::async_read(*conn, buf, parser, kTuple);
        if (ec2) break;
      }
      const auto& req = parser.get();
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      std::optional<result> outcome;
      std::string_view target(req.target().data(), req.target().size());
      auto q = target.find('?');
      // "/callback?state=a&code=b" splits into the path "/callback" and the query after the "?". A
      // path with a bad escape has no value and falls through to the 404.
      auto path = unescape(target.substr(0, q), false);
      if (path && *path == "/callback") {
        outcome = self->evaluate(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = outcome->err ? kSignInFailurePage : kSignInSuccessPage;
      } else {
        // Other requests, such as a browser asking for an icon, leave `outcome` empty and so do
        // not end the sign-in.
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = "404 page not found\n";
      }
      res.prepare_payload();
      auto [ec3, n3] = co_await http::async_write(*conn, res, kTuple);
      // Offered only once the page is on its way, so a sign-in that ends on
      // this outcome and closes the server does not cut the page off.
      if (outcome) self->offer(std::move(*outcome));
      // By now the outcome has been offered even if writing the page failed, so a browser that
      // hangs up early does not lose the sign-in. need_eof is true when the answer's end is marked
      // by closing the connection.
      if (ec3 || res.need_eof()) break;
    }
    // Errors are ignored because the peer or close() may have ended the socket already.
    boost::system::error_code ignored;
    conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->socket().close(ignored);
  }

  result evaluate(std::string_view query) const {
    // The state is checked first, so "error" and "code" count only in an answer that carries this
    // sign-in's random value.
    if (!crypto::equalConstantTime(queryValue(query, "state"), state_))
      return {{}, Error::New("sign-in answer does not match the request")};
    // Any non-empty "error" counts as a cancelled sign-in, which errorCode reports as
    // "login_cancelled".
    if (auto e = queryValue(query, "error"); !e.empty())
      return {{}, Error::Typed(SignInCancelled{}, "Google sign-in was cancelled (" + e + ")")};
    return {queryValue(query, "code"), {}};
  }

  // One slot: the first outcome stays, later ones are dropped.
  void offer(result r) {
    if (slot_) return;
    // Filled before the cancel, so the resumed sign-in finds ready() true. With no wait pending
    // the cancel does nothing, and GoogleSignIn sees the slot before it starts to wait.
    slot_ = std::move(r);
    wake_.cancel();
  }

  // Must stay declared ahead of wake_, whose initializer takes its executor from this member.
  tcp::acceptor acceptor_;
  const std::string state_;
  asio::steady_timer wake_;
  std::optional<result> slot_;
  bool closed_ = false;
  // Weak, so that a connection is freed when its coroutine ends; close() reaches those still open
  // through it.
  std::list<std::weak_ptr<beast::tcp_stream>> conns_;
};

// Reads the first JSON value of `text` into `out`; what follows it is ignored.
template <class T>
Error decodeFirstValue(std::string_view text, T& out) {
  boost::json::parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value, where write would report the text after it as
  // an error.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return Error::New("json: invalid JSON: " + ec.message());
  return json::fromValue(p.release(), out);
}

}  // namespace

GoogleSettings googleSettings() {
  std::lock_guard lk(settingsMu);
  return settingsLocked();
}

// Returns the previous settings, so a test can put them back.
GoogleSettings setGoogleSettingsForTesting(GoogleSettings s) {
  std::lock_guard lk(settingsMu);
  return std::exchange(settingsLocked(), std::move(s));
}

// `n` counts random bytes, not characters: 16 bytes give 22 characters, and 32 give 43, the
// shortest code verifier PKCE allows.
std::string randomString(std::size_t n) { return crypto::base64url(crypto::randomBytes(n)); }

// `redirectURI` must be the very string sent to the authorization page, and `verifier` the text
// whose hash was sent as the challenge; otherwise the code is refused.
asio::awaitable<Result<std::string>> exchangeCode(Context ctx, std::string code, std::string redirectURI,
                                                  std::string verifier) {
  // A copy, so the lock is not held during the exchange.
  auto settings = googleSettings();
  transport::HttpRequest req;
  req.method = "POST";
  req.url = settings.TokenEndpoint;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = formEncode({{"client_id", settings.GoogleClientID},
                         {"client_secret", settings.GoogleClientSecret},
                         {"code", std::move(code)},
                         {"code_verifier", std::move(verifier)},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", std::move(redirectURI)}});
  // The reply is Google's, over verified TLS, and read whole.
  auto resp = co_await transport::send(std::move(ctx), std::move(req), std::numeric_limits<std::size_t>::max());
  if (!resp) co_return resp.error();
  detail::TokenAnswer answer;
  if (auto e = decodeFirstValue(resp->body, answer)) co_return e.wrap("Google token answer");
  // The ID token decides, not the HTTP status: a reply without one is a refusal, and its error
  // members become the text.
  if (!answer.IDToken.empty()) co_return std::move(answer.IDToken);
  co_return Error::New("Google refused the sign-in: " + answer.Error + " " + answer.Desc);
}

asio::awaitable<Result<std::string>> GoogleSignIn(Context ctx, OpenBrowser openBrowser) {
  auto settings = googleSettings();
  if (settings.GoogleClientID.empty()) co_return ErrGoogleNotConfigured;
  auto ex = co_await asio::this_coro::executor;

  // Released on every return, after the server and the listener are closed.
  struct Cleanup {
    // The caller's context with the sign-in's limit added; the wait for the callback and the code
    // exchange share that one limit.
    Context signIn;
    std::shared_ptr<CallbackServer> server;
    ~Cleanup() {
      // acceptLoop holds its own reference, so dropping this pointer alone would leave the port
      // open.
      if (server) server->close();
      signIn.cancel();
    }
  } cleanup{ctx.withTimeout(settings.SignInLimit), nullptr};
  const Context& signIn = cleanup.signIn;

  tcp::acceptor acceptor(ex);
  // Port 0 lets the system pick a free one. The number is known only after the bind, so the
  // redirect address is built from `bound`.
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  auto bound = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
  if (ec) co_return Error::Typed(NetError{}, "listen tcp 127.0.0.1:0: " + ec.message());

  const std::string redirectURI = "http://127.0.0.1:" + std::to_string(bound.port()) + "/callback";
  const std::string state = randomString(16);
  std::string verifier = randomString(32);
  // The hash covers the verifier's base64url text, as sent later, not the 32 raw bytes. Only the
  // hash passes through the browser.
  auto challenge = crypto::base64url(crypto::sha256(crypto::asBytes(verifier)));
  std::string query = formEncode({{"client_id", settings.GoogleClientID},
                                  {"code_challenge", challenge},
                                  {"code_challenge_method", "S256"},
                                  {"prompt", "select_account"},
                                  {"redirect_uri", redirectURI},
                                  {"response_type", "code"},
                                  {"scope", "openid email"},
                                  {"state", state}});

  cleanup.server = std::make_shared<CallbackServer>(std::move(acceptor), state);
  auto& server = *cleanup.server;
  // Before the browser opens, so that even an immediate redirect finds the server accepting.
  server.start();

  if (!openBrowser) co_return Error::New("no browser to open").wrap("open browser");
  // `query` is already escaped and joined with "?", so AuthEndpoint must not carry a query of its
  // own.
  if (auto e = co_await openBrowser(settings.AuthEndpoint + "?" + query)) co_return e.wrap("open browser");

  // Tested before each wait, because the callback may arrive while openBrowser is still running.
  // The wait ends when offer cancels the timer or `signIn` ends, and the loop then looks at both
  // again.
  while (!server.ready() && !signIn.done()) {
    CtxCancel cc(signIn, ex);
    co_await server.wake().async_wait(cc.token());
  }
  // Comes before the slot, so an outcome that arrives just as the context ends is dropped. Past
  // this line the slot is filled, as take() requires.
  if (signIn.done()) co_return Error::Typed(SignInCancelled{}, "sign-in timed out");
  auto r = server.take();
  if (r.err) co_return r.err;
  // The server stays open until this returns; a repeated callback still gets a page, but its
  // outcome is dropped.
  co_return co_await exchangeCode(signIn, std::move(r.code), redirectURI, std::move(verifier));
}

}  // namespace pellowbank::client
