#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "transport/dialer.hpp"
#include "transport/http.hpp"
#include "transport/testkit.hpp"
#include "transport/tls.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;
namespace {

using namespace testkit;

class HttpTest : public ::testing::Test {
 protected:
  Result<HttpResponse> sendNow(HttpRequest req, Context ctx = Context::Background(), std::size_t limit = 1 << 20) {
    auto r = run(io, send(ctx, std::move(req), limit));
    if (!r) return Error::New("test timed out");
    return std::move(*r);
  }
  std::vector<std::string> names(const SeenRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
  asio::io_context io;
  std::shared_ptr<std::vector<SeenRequest>> seen = std::make_shared<std::vector<SeenRequest>>();
};

TEST_F(HttpTest, SendsOnlyTheCallersHeadersAndTheFraming) {
  Listener srv(io, httpServer([](const SeenRequest&) { return answer(201, "made", {{"X-Reply", "yes"}}); }, seen));
  auto post = sendNow({"POST", srv.url("http", "/api/v1/names?name=a%20b"),
                       {{"Authorization", "Pellowbank device=d1"}, {"Content-Type", "application/json"}},
                       R"({"a":1})"});
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "made");
  EXPECT_NE(std::find(post->headers.begin(), post->headers.end(), std::pair<std::string, std::string>{"X-Reply", "yes"}),
            post->headers.end());

  auto get = sendNow({"GET", srv.url("http", "/api/v1/me"), {}, ""});
  ASSERT_TRUE(get) << get.error().text();

  ASSERT_EQ(seen->size(), 2u);
  const auto& p = (*seen)[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.target, "/api/v1/names?name=a%20b");
  EXPECT_EQ(p.body, R"({"a":1})");
  EXPECT_EQ(names(p), (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(p.header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(p.header("Content-Length"), "7");
  const auto& g = (*seen)[1];
  EXPECT_EQ(names(g), std::vector<std::string>{"Host"});
}

TEST_F(HttpTest, RefusesHeadersThatWouldSplitTheRequest) {
  Listener srv(io, httpServer([](const SeenRequest&) { return answer(200); }, seen));
  auto r = sendNow({"GET", srv.url("http", "/"), {{"X-Name", "a\r\nInjected: 1"}}, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid header field value for \"X-Name\""), std::string::npos) << r.error().text();
  settle(io);
  EXPECT_EQ(srv.accepted(), 0);
}

TEST_F(HttpTest, RedirectsChangeTheMethodAsBrowsersDo) {
  int status = 0;
  Listener srv(io, httpServer(
                       [&status](const SeenRequest& r) {
                         if (r.target == "/start") return answer(status, "moved", {{"Location", "/end"}});
                         return answer(200, "landed");
                       },
                       seen));
  struct Case {
    const char* method;
    int status;
    const char* wantMethod;
    bool keepsBody;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"POST", 307, "POST", true}, {"POST", 308, "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    seen->clear();
    status = c.status;
    auto r = sendNow({c.method, srv.url("http", "/start"), {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "landed");
    ASSERT_EQ(seen->size(), 2u);
    const auto& end = (*seen)[1];
    EXPECT_EQ(end.target, "/end");
    EXPECT_EQ(end.method, c.wantMethod);
    EXPECT_EQ(end.body, c.keepsBody ? "{}" : "");
    EXPECT_EQ(end.has("Content-Type"), c.keepsBody);
    EXPECT_EQ(end.has("Content-Length"), c.keepsBody);
  }
}

TEST_F(HttpTest, StopsAtTheTenthRequest) {
  int redirects = 0;
  Listener srv(io, httpServer(
                       [&redirects](const SeenRequest& r) {
                         int n = std::stoi(r.target.substr(3));
                         if (n < redirects) return answer(302, "", {{"Location", "/r/" + std::to_string(n + 1)}});
                         return answer(200, "done");
                       },
                       seen));
  redirects = 9;
  auto nine = sendNow({"GET", srv.url("http", "/r/0"), {}, ""});
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->body, "done");
  EXPECT_EQ(seen->size(), 10u);

  seen->clear();
  redirects = 10;
  auto ten = sendNow({"POST", srv.url("http", "/r/0"), {}, "x"});
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().text(), "Post \"" + srv.url("http", "/r/9") + "\": stopped after 10 redirects");
  ASSERT_NE(ten.error().find<RequestError>(), nullptr);
  EXPECT_EQ(ten.error().find<RequestError>()->method, "Post");
  EXPECT_EQ(seen->size(), 10u);
}

TEST_F(HttpTest, CredentialsDoNotFollowToAnotherHost) {
  auto other = std::make_shared<std::vector<SeenRequest>>();
  Listener elsewhere(io, httpServer([](const SeenRequest&) { return answer(200, "there"); }, other));
  std::string away = "http://localhost:" + std::to_string(elsewhere.port()) + "/away";
  Listener srv(io, httpServer(
                       [away](const SeenRequest& r) {
                         if (r.target == "/same") return answer(302, "", {{"Location", "/landing"}});
                         if (r.target == "/other") return answer(307, "", {{"Location", away}});
                         return answer(200, "here");
                       },
                       seen));
  Headers creds{{"Authorization", "Pellowbank device=d1,ts=1,sig=x"}, {"Cookie", "a=b"}, {"X-Keep", "1"}};

  auto same = sendNow({"GET", srv.url("http", "/same"), creds, ""});
  ASSERT_TRUE(same) << same.error().text();
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[1].header("Authorization"), "Pellowbank device=d1,ts=1,sig=x");

  auto moved = sendNow({"GET", srv.url("http", "/other"), creds, ""});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->body, "there");
  ASSERT_EQ(other->size(), 1u);
  EXPECT_FALSE((*other)[0].has("Authorization"));
  EXPECT_FALSE((*other)[0].has("Cookie"));
  EXPECT_EQ((*other)[0].header("X-Keep"), "1");
}

TEST_F(HttpTest, RedirectsThatWouldLeakAreRefused) {
  TestCA ca("Redirect Test CA");
  ASSERT_FALSE(trustRootForTesting(ca.certPem()));
  auto other = std::make_shared<std::vector<SeenRequest>>();
  Listener elsewhere(io, httpServer([](const SeenRequest&) { return answer(200, "there"); }, other));
  std::string away = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/away";
  Listener srv(io, httpServer(
                       [away](const SeenRequest& r) {
                         if (r.target == "/plain") return answer(302, "", {{"Location", "http://pellowbank.invalid/x"}});
                         if (r.target == "/local") return answer(302, "", {{"Location", away}});
                         if (r.target == "/token") return answer(307, "", {{"Location", away}});
                         return answer(200, "here");
                       },
                       seen, TestCA::serverContext(ca.issue("localhost", {"DNS:localhost"}))));
  std::string base = "https://localhost:" + std::to_string(srv.port());

  // TLS to plain text is refused before anything is sent; on this computer it is followed.
  auto plain = sendNow({"GET", base + "/plain", {}, ""});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text().find("refusing a redirect from https to plain http"), std::string::npos)
      << plain.error().text();
  auto local = sendNow({"GET", base + "/local", {}, ""});
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->body, "there");

  // A 307 would carry the sign-in body to another host: refused, nothing sent there.
  other->clear();
  auto token = sendNow({"POST", base + "/token", {{"Content-Type", "application/json"}}, R"({"id_token":"secret"})"});
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().text().find("refusing to send the request's body to another host"), std::string::npos)
      << token.error().text();
  EXPECT_TRUE(other->empty());
}

// Answers with a huge announced body, sends part of it and then waits.
asio::awaitable<void> endlessBody(tcp::socket s) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(head), kTuple);
  std::string chunk(65536, 'x');
  co_await asio::async_write(s, asio::buffer(chunk), kTuple);
  asio::steady_timer t(s.get_executor(), 30s);
  co_await t.async_wait(kTuple);
}

TEST_F(HttpTest, ReadsTheBodyOnlyUpToTheLimit) {
  Listener srv(io, [](tcp::socket s) { return endlessBody(std::move(s)); });
  auto r = sendNow({"GET", srv.url("http", "/big"), {}, ""}, Context::Background().withTimeout(5s), 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, std::string(1000, 'x'));
}

// Reads the request and never answers.
asio::awaitable<void> silent(tcp::socket s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

TEST_F(HttpTest, TimeLimitAndCancellationEndTheRequest) {
  Listener srv(io, [](tcp::socket s) { return silent(std::move(s)); });
  std::string url = srv.url("http", "/slow");

  auto late = sendNow({"GET", url, {}, ""}, Context::Background().withTimeout(200ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded));
  ASSERT_NE(late.error().find<NetError>(), nullptr);
  EXPECT_TRUE(late.error().find<NetError>()->timeout);

  Context ctx = Context::Background().child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto cancelled = sendNow({"DELETE", url, {}, ""}, ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Delete \"" + url + "\": context canceled");
  EXPECT_TRUE(cancelled.error().is(ErrCanceled));
  ASSERT_NE(cancelled.error().find<RequestError>(), nullptr);
  EXPECT_EQ(cancelled.error().find<RequestError>()->url, url);
}

// Reads the request, then answers 12 pieces of 100 bytes, `gap` apart,
// with a `pause` before the seventh.
asio::awaitable<void> trickle(tcp::socket s, std::chrono::milliseconds gap, std::chrono::milliseconds pause) {
  std::array<char, 4096> in;
  co_await s.async_read_some(asio::buffer(in), kTuple);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1200\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(head), kTuple);
  asio::steady_timer t(s.get_executor());
  for (int i = 0; i < 12; ++i) {
    t.expires_after(i == 6 ? pause : gap);
    co_await t.async_wait(kTuple);
    std::string piece(100, static_cast<char>('a' + i));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), kTuple);
    if (ec) co_return;
  }
}

// A large download on a slow link is bounded by the gaps between its bytes,
// not by its length; a request is bounded as a whole.
TEST_F(HttpTest, StallLimitBoundsTheGapsAndTheWholeLimitTheExchange) {
  struct Case {
    const char* name;
    TimeLimits limits;
    std::chrono::milliseconds pause;  // before the seventh piece (the others come 40 ms apart)
    const char* error;                // empty: the whole body arrives
  } cases[] = {
      {"slow but steady, no whole limit", {0ms, 300ms}, 40ms, ""},
      {"the same under a whole limit", {300ms, 0ms}, 40ms, "context deadline exceeded (Client.Timeout exceeded)"},
      {"a gap longer than the stall limit", {0ms, 300ms}, 900ms, "no data for 300ms (stalled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pause = c.pause;
    Listener srv(io, [pause](tcp::socket s) { return trickle(std::move(s), 40ms, pause); });
    std::string url = srv.url("http", "/setup.exe");
    std::vector<std::pair<std::size_t, std::size_t>> heard;
    auto r = run(io, send(Context::Background(), {"GET", url, {}, ""}, 1 << 20, c.limits,
                          [&](std::size_t got, std::size_t announced) { heard.emplace_back(got, announced); }));
    ASSERT_TRUE(r);
    if (*c.error == 0) {
      ASSERT_TRUE(*r) << r->error().text();
      EXPECT_EQ((*r)->body.size(), 1200u);
      EXPECT_EQ((*r)->body.substr(1100), std::string(100, 'l'));
      ASSERT_FALSE(heard.empty());
      EXPECT_EQ(heard.back(), std::make_pair(std::size_t{1200}, std::size_t{1200}));
      EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
      EXPECT_GE(heard.size(), 6u) << "progress is told as the body comes, not once at the end";
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(), "Get \"" + url + "\": " + c.error);
      ASSERT_NE(r->error().find<NetError>(), nullptr);
      EXPECT_TRUE(r->error().find<NetError>()->timeout);
    }
  }
}

TEST_F(HttpTest, StallLimitCoversAServerThatNeverAnswers) {
  Listener srv(io, [](tcp::socket s) { return silent(std::move(s)); });
  std::string url = srv.url("http", "/setup.exe");
  auto r = run(io, send(Context::Background(), {"GET", url, {}, ""}, 1 << 20, {0ms, 200ms}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "Get \"" + url + "\": no data for 200ms (stalled)");
}

TEST_F(HttpTest, FailuresNameTheRequest) {
  auto port = std::to_string(closedPort());
  auto refused = sendNow({"GET", "http://127.0.0.1:" + port + "/", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"http://127.0.0.1:" + port + "/\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  EXPECT_NE(refused.error().find<NetError>(), nullptr);

  auto scheme = sendNow({"GET", "ftp://files.example/x", {}, ""});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "Get \"ftp://files.example/x\": unsupported protocol scheme \"ftp\"");

  auto secret = sendNow({"GET", "http://user:secret@127.0.0.1:" + port + "/", {}, ""});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text().find("secret"), std::string::npos) << secret.error().text();
}

}  // namespace
}  // namespace pellowbank::transport
