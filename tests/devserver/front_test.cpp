// The public front door: routing by Host, our own pages, keep-alive,
// unchanged bytes both ways, 101 relay, quota and misbehaving peers. Every
// test runs three times: with each request and answer written whole, a byte
// per write, and in random pieces.

#include "base/await.hpp"
#include "harness.hpp"

namespace pellowbank::devserver::test {
namespace {

// Sends raw HTTP to the public port and checks what comes back through the server, a tunnel and a
// local site. A test body runs as a coroutine: publish() logs Alice in, starts the sites and opens
// their tunnels, then the test talks through fetch(), rawExchange() or a Visitor of its own, and
// unpublish() stops the sites at the end. Site answers begin with the site's letter, the method
// and the target, which shows where a request went. The fixtures derived from this one change only
// the server's limits, and the suite parameter decides how the bytes are cut on their way.
class DevServerFront : public ServerTest, public ::testing::WithParamInterface<Cut> {
 protected:
  void SetUp() override {
    // The cut is chosen before the base set-up and put back after the base tear-down, so both of
    // those run with the test's own value.
    cut = GetParam();
    ServerTest::SetUp();
  }
  void TearDown() override {
    ServerTest::TearDown();
    cut = Cut::whole;
  }
  void configure(Options& o) override {
    // The oversized cases in OwnPagesForWhatCannotBeServed are built around this limit: a single
    // field of 5000 bytes, and many fields with 6000 asked for.
    o.maxHeaderBytes = 4096;
    // A header written a byte at a time takes a while to arrive.
    o.headerTimeout = GetParam() == Cut::whole ? 1s : 3s;
    o.idleTimeout = 3s;
    // BodyThatStopsComingIsCutOffAfterItsTimeLimit measures this limit with a clock, so its bounds
    // must move along with this value.
    o.bodyTimeout = 3s;
  }

  // Alice publishes "alpha" and "beta" from two local sites.
  asio::awaitable<bool> publish() {
    auto d = co_await login(api(), "alice@example.com");
    if (!d) co_return false;
    alice = *d;
    siteA = std::make_shared<LocalSite>("A");
    siteB = std::make_shared<LocalSite>("B");
    // Both sites run before their addresses go to the tunnels, so a stream that arrives at once
    // finds somebody listening.
    co_await siteA->start();
    co_await siteB->start();
    auto a = co_await openTunnel(api(), alice, "alpha", siteA->addr());
    auto b = co_await openTunnel(api(), alice, "beta", siteB->addr());
    if (!a || !b) co_return false;
    // Kept in the fixture so that the tunnels outlast this coroutine and stay for the rest of the
    // test.
    tunnels = {*a, *b};
    co_return true;
  }
  void unpublish() {
    siteA->stop();
    siteB->stop();
  }
  // The Host value as a browser would send it, with the port: with the public door on 8080,
  // "alpha" gives "alpha.localhost:8080".
  std::string host(std::string name) { return name + ".localhost:" + std::to_string(pub()); }

  // One request on a connection of its own, which ends with the Visitor when this returns. A
  // failure to connect or send comes back as the error of the Result. Set head for HEAD requests:
  // their answer may state a length, and the reader must not wait for a body that never follows.
  asio::awaitable<Result<http::response<http::string_body>>> fetch(std::string raw, bool head = false) {
    Visitor v;
    auto connectErr = co_await v.connect(pub());
    if (connectErr) co_return connectErr;
    auto sendErr = co_await v.send(std::move(raw));
    if (sendErr) co_return sendErr;
    co_return co_await v.read(head);
  }

  Dev alice;
  std::shared_ptr<LocalSite> siteA, siteB;
  std::vector<Tunnel> tunnels;
};

// The last two hosts differ from the published names in letter case, a final dot and the absent
// port, and must still reach the same sites.
TEST_P(DevServerFront, RoutesByHost) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    struct Case {
      std::string host;
      std::string body;
    } cases[] = {
        {host("alpha"), "A GET /x?y=1 "},
        {host("beta"), "B GET /x?y=1 "},
        {"BETA.LocalHost", "B GET /x?y=1 "},
        {"alpha.localhost.", "A GET /x?y=1 "},
    };
    for (const auto& c : cases) {
      auto r = co_await fetch(get(c.host, "/x?y=1"));
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->result_int(), 200u) << c.host;
      EXPECT_EQ(r->body(), c.body) << c.host;
    }
    auto text = log->text();
    // The log entry keeps the Host with its port but drops the query: /x?y=1 was asked for and
    // path=/x is written.
    EXPECT_NE(text.find("public host=" + host("alpha") + " method=GET path=/x status=200"), std::string::npos)
        << text;
    unpublish();
  });
}

TEST_P(DevServerFront, OwnPagesForWhatCannotBeServed) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    // "gone" is Alice's but has no tunnel.
    auto t = co_await openTunnel(api(), alice, "gone", siteA->addr());
    CO_ASSERT_OK(t);
    server->closeTunnel("gone", 1000);
    // Waits until the client's end has seen the close. After that the name still belongs to Alice
    // but has no tunnel, which is what separates the 502 for "gone" from the 404 for an unknown
    // name.
    CO_ASSERT(co_await eventually([&] { return t->ws->ended; }));

    // The raw text is sent as it stands, because many of these requests are broken in ways that an
    // HTTP library would refuse to write. The two with a wrong final coding must be refused
    // outright: with no agreed end of the body, the bytes after it could be taken for another
    // request.
    struct Case {
      std::string what;
      std::string raw;
      int status;
    } cases[] = {
        {"unknown name", get("nobody.localhost"), 404},
        {"bare domain", get("localhost"), 404},
        {"other domain", get("alpha.example.com"), 404},
        {"deeper name", get("x.alpha.localhost"), 404},
        {"no tunnel", get("gone.localhost"), 502},
        {"no Host", "GET / HTTP/1.0\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: alpha.localhost\r\nHost: beta.localhost\r\n\r\n", 400},
        {"CONNECT", "CONNECT alpha.localhost:443 HTTP/1.1\r\nHost: alpha.localhost\r\n\r\n", 405},
        {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400},
        {"bad framing", "POST / HTTP/1.1\r\nHost: alpha.localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         400},
        {"huge header", get("alpha.localhost", "/", "X-Big: " + std::string(5000, 'b') + "\r\n"), 431},
        {"a header of many fields, half again the limit", get("alpha.localhost", "/", manyFields(6000)), 431},
        {"last coding not chunked",
         "POST / HTTP/1.1\r\nHost: alpha.localhost\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 400},
        {"chunked, then another coding",
         "POST / HTTP/1.1\r\nHost: alpha.localhost\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        {"chunk line without end",
         "POST / HTTP/1.1\r\nHost: " + host("alpha") + "\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
             std::string(100000, 'e'),
         400},
    };
    for (const auto& c : cases) {
      auto out = co_await rawExchange(pub(), c.raw);
      EXPECT_EQ(statusOf(out), c.status) << c.what << ": " << out.substr(0, 120);
      EXPECT_NE(out.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.what;
      EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
      // The blank line in the pattern ties the prefix to the start of the body, so a match
      // elsewhere in the page does not count.
      EXPECT_NE(out.find("\r\n\r\npellowbank: "), std::string::npos) << c.what;
    }
    unpublish();
  });
}

TEST_P(DevServerFront, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    // The same Visitor carries the whole test. Each answer has to be read to its exact end, or the
    // next read would start in the middle of the one before.
    Visitor v;
    CO_ASSERT(!co_await v.connect(pub()));
    auto h = host("alpha");

    CO_ASSERT(!co_await v.send(get(h, "/one")));
    auto one = co_await v.read();
    CO_ASSERT_OK(one);
    EXPECT_EQ(one->body(), "A GET /one ");
    EXPECT_TRUE(one->keep_alive());

    CO_ASSERT(!co_await v.send("POST /two HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 5\r\n\r\nhello"));
    auto two = co_await v.read();
    CO_ASSERT_OK(two);
    EXPECT_EQ(two->body(), "A POST /two hello");

    CO_ASSERT(!co_await v.send("HEAD /three HTTP/1.1\r\nHost: " + h + "\r\n\r\n"));
    // Without true the reader would wait for the 14 bytes that Content-Length announces and a HEAD
    // answer does not carry.
    auto three = co_await v.read(true);
    CO_ASSERT_OK(three);
    EXPECT_EQ(three->result_int(), 200u);
    EXPECT_EQ((*three)[http::field::content_length], "14");  // of "A HEAD /three "

    CO_ASSERT(!co_await v.send(get(h, "/chunked")));
    auto four = co_await v.read();
    CO_ASSERT_OK(four);
    EXPECT_EQ(four->body(), "hello world");

    // A chunked request body, then two pipelined requests in one write.
    CO_ASSERT(!co_await v.send("PUT /five HTTP/1.1\r\nHost: " + h +
                               "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                               get(h, "/six") + get(h, "/seven")));
    // Answers must come in the order of the requests. The chunks of 3 and 2 bytes reach the site's
    // answer joined as "abcde", and the end of that body must be found exactly for /six to be read
    // as a new request.
    for (std::string want : {"A PUT /five abcde", "A GET /six ", "A GET /seven "}) {
      auto r = co_await v.read();
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->body(), want);
    }
    // Interim answers pass through before the final one.
    CO_ASSERT(!co_await v.send(get(h, "/continue")));
    // The 100 is a complete message without a body, so it takes a read of its own before the final
    // answer.
    auto interim = co_await v.read();
    CO_ASSERT_OK(interim);
    EXPECT_EQ(interim->result_int(), 100u);
    auto final = co_await v.read();
    CO_ASSERT_OK(final);
    EXPECT_EQ(final->body(), "ok");

    CO_ASSERT(!co_await v.send(get(h, "/last", "Connection: close\r\n")));
    auto last = co_await v.read();
    CO_ASSERT_OK(last);
    EXPECT_EQ(last->body(), "A GET /last ");
    // Reading to the end returns once the server has closed, and an empty result also shows that
    // no stray bytes followed the last answer.
    auto rest = co_await v.readToEnd();
    EXPECT_EQ(rest, "") << "the connection stays open after Connection: close";
    unpublish();
  });
}

TEST_P(DevServerFront, BytesPassUnchangedBothWays) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    // Built from single characters because a plain literal would stop at the leading zero byte.
    // There are 11 of them, matching the Content-Length below.
    std::string body = {'\0', '\x01', 'b', 'i', 'n', 'a', 'r', 'y', '\xff', '\xfe', '\r'};
    // The odd letter case of the Host field and the spaces around "spaced" would be lost if the
    // server parsed the header and wrote it anew.
    std::string req = "POST /form?q=%20x HTTP/1.1\r\nhOsT: " + host("alpha") +
                      "\r\nX-Odd:   spaced  \r\nContent-Length: 11\r\n\r\n" + body;
    Visitor v;
    CO_ASSERT(!co_await v.connect(pub()));
    CO_ASSERT(!co_await v.send(req));
    auto r = co_await v.read();
    CO_ASSERT_OK(r);
    CO_ASSERT(!siteA->raw.empty());
    EXPECT_EQ(siteA->raw.back(), req);

    // A large answer arrives whole.
    auto big = co_await fetch(get(host("beta"), "/big/3000000"));
    CO_ASSERT_OK(big);
    CO_ASSERT(big->body().size() == 3000000u);
    bool same = true;
    // The site repeats the alphabet: byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a' again. The
    // loop stops at the first difference, so a failure gives one report and not millions.
    for (std::size_t i = 0; i < big->body().size() && same; ++i) same = big->body()[i] == char('a' + i % 26);
    EXPECT_TRUE(same);
    unpublish();
  });
}

TEST_P(DevServerFront, AnswerWithoutLengthEndsWithTheConnection) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    Visitor v;
    CO_ASSERT(!co_await v.connect(pub()));
    CO_ASSERT(!co_await v.send(get(host("alpha"), "/close")));
    auto out = co_await v.readToEnd();
    // The answer has neither a length nor chunks, so closing the connection is the only sign of
    // its end. The exact comparison also shows that the server adds no header fields.
    EXPECT_EQ(out, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil-close:A");
    unpublish();
  });
}

// An answer whose chunk-size line never ends is cut off: the visitor's
// connection ends (the answer shows as short) instead of waiting on a
// buffer that grows.
TEST_P(DevServerFront, AnswerWithEndlessChunkLineIsCutOff) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    Visitor v;
    CO_ASSERT(!co_await v.connect(pub()));
    CO_ASSERT(!co_await v.send(get(host("alpha"), "/endless-chunk")));
    auto start = std::chrono::steady_clock::now();
    auto out = co_await v.readToEnd();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // rfind with position 0 matches only at the start, so this asks whether the answer begins with
    // the site's own header.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0), 0u) << out.substr(0, 80);
    // The final zero chunk is what marks a chunked body as complete. Sending it here would make a
    // cut-off answer pass for a whole one.
    EXPECT_EQ(out.find("0\r\n\r\n"), std::string::npos) << "the answer must not look whole";
    unpublish();
  });
}

TEST_P(DevServerFront, UpgradeSwitchesToRawRelay) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    Visitor v;
    CO_ASSERT(!co_await v.connect(pub()));
    CO_ASSERT(!co_await v.send("GET /ws HTTP/1.1\r\nHost: " + host("beta") +
                               "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    auto r = co_await v.read();
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->result_int(), 101u);
    for (std::string msg : {"hello", "GET / HTTP/1.1\r\n\r\nnot parsed any more"}) {
      CO_ASSERT(!co_await v.send(msg));
      // Reading the 101 may have pulled bytes after its header into v.buf. They belong to the
      // relayed stream, so they are taken and consumed before the socket is read.
      std::string got = beast::buffers_to_string(v.buf.data());
      v.buf.consume(v.buf.size());
      std::string want = msg;
      // The site sends everything back in capitals. The cast to unsigned char is needed because
      // toupper is undefined for negative values.
      for (auto& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // TCP keeps no message borders, so the echo may arrive in several pieces. The 5 s limit
      // starts anew with each read.
      while (got.size() < want.size()) {
        char chunk[256];
        v.s->expires_after(5s);
        auto [ec, n] = co_await v.s->async_read_some(asio::buffer(chunk), kTuple);
        CO_ASSERT(!ec);
        got.append(chunk, n);
      }
      EXPECT_EQ(got, want);
    }
    unpublish();
  });
}

TEST_P(DevServerFront, BadAnswersFromTheTunnel) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    // A large header that comes in pieces is passed on whole; one past the
    // answer header limit (64 KiB) gets our own answer, never silence.
    auto large = co_await rawExchange(pub(), get(host("alpha"), "/header/20000"));
    EXPECT_EQ(statusOf(large), 200) << large.substr(0, 200);
    EXPECT_NE(large.find("X-Big: " + std::string(20000, 'h') + "\r\n"), std::string::npos);
    EXPECT_TRUE(large.ends_with("\r\nok"));
    // 70000 bytes exceed the 65536 of the limit, while the 20000 above stay below it.
    auto huge = co_await rawExchange(pub(), get(host("alpha"), "/header/70000"));
    EXPECT_EQ(statusOf(huge), 502) << huge.substr(0, 200);

    // Framed twice over (a last coding that is not chunked, and a length).
    auto coded = co_await rawExchange(pub(), get(host("alpha"), "/coded-with-length"));
    EXPECT_EQ(statusOf(coded), 502) << coded.substr(0, 200);

    auto garbage = co_await rawExchange(pub(), get(host("alpha"), "/garbage"));
    EXPECT_EQ(statusOf(garbage), 502) << garbage;
    EXPECT_NE(garbage.find("pellowbank: the site's answer was not HTTP."), std::string::npos) << garbage;

    // A tunnel that ends every stream without a word.
    auto bob = co_await login(api(), "bob@example.com");
    CO_ASSERT_OK(bob);
    auto c = std::make_shared<WsClient>();
    CO_ASSERT(!co_await c->connect(api()));
    auto h = co_await handshake(*c, *bob, "mute");
    CO_ASSERT_OK(h);
    CO_ASSERT(h->reply.OK);
    yamux::Config cfg;
    // Switches off this session's own keep-alive, leaving only the streams that the server opens.
    cfg.enableKeepAlive = false;
    auto ex = co_await asio::this_coro::executor;
    // Yamux may take over the connection only after the handshake, since both use the same
    // WebSocket. This end is the yamux client, yet it accepts streams, because the server opens
    // one when a visitor comes.
    auto session = yamux::Client(ex, std::make_unique<ClientConn>(c), cfg);
    asio::co_spawn(
        ex,
        [session]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await session->accept();
            if (!s) co_return;
            (*s)->close();
          }
        },
        asio::detached);
    auto mute = co_await rawExchange(pub(), get("mute.localhost"));
    EXPECT_EQ(statusOf(mute), 502) << mute;
    EXPECT_NE(mute.find("pellowbank: the site's computer gave no answer."), std::string::npos) << mute;
    session->close();
    unpublish();
  });
}

TEST_P(DevServerFront, MisbehavingVisitorsDoNotDisturbOthers) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    auto h = host("alpha");
    Visitor slow, hanging, uploader;
    // Half a header, then silence.
    CO_ASSERT(!co_await slow.connect(pub()));
    // No line end follows the Host value, so the header stays unfinished and the server's header
    // time limit decides.
    CO_ASSERT(!co_await slow.send("GET / HTTP/1.1\r\nHost: " + h));
    // A request the site never answers; the visitor leaves.
    CO_ASSERT(!co_await hanging.connect(pub()));
    CO_ASSERT(!co_await hanging.send(get(h, "/hang")));
    // A body that never comes whole; the visitor leaves.
    CO_ASSERT(!co_await uploader.connect(pub()));
    CO_ASSERT(!co_await uploader.send("POST / HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 100000\r\n\r\nabc"));

    // All three bad visits are still open at this point, so an answer here shows that none of them
    // holds up the others.
    auto ok = co_await fetch(get(h, "/fine"));
    CO_ASSERT_OK(ok);
    EXPECT_EQ(ok->body(), "A GET /fine ");

    hanging.s->close();
    uploader.s->close();
    // The slow header runs into its time limit.
    auto out = co_await slow.readToEnd();
    EXPECT_EQ(statusOf(out), 408) << out;

    // Asked again after two visitors have left and one has timed out, to show that ending those
    // visits did not harm the shared tunnel.
    auto again = co_await fetch(get(h, "/again"));
    CO_ASSERT_OK(again);
    EXPECT_EQ(again->body(), "A GET /again ");
    unpublish();
  });
}

// The body's time limit holds while the answer's side waits on the stream,
// and ending the visit disturbs nobody else.
TEST_P(DevServerFront, BodyThatStopsComingIsCutOffAfterItsTimeLimit) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    auto h = host("alpha");
    Visitor stalled;
    CO_ASSERT(!co_await stalled.connect(pub()));
    CO_ASSERT(!co_await stalled.send("POST /stall HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 100000\r\n\r\nabc"));
    auto start = std::chrono::steady_clock::now();
    auto out = co_await stalled.readToEnd();
    auto took = std::chrono::steady_clock::now() - start;
    // The visit ends without a page of our own, unlike the slow header above, which gets a 408.
    EXPECT_EQ(out, "");
    // The server may start counting before this clock does, so the lower bound leaves half a
    // second below the limit.
    EXPECT_GE(took, 2500ms);  // the body limit is 3 s
    EXPECT_LT(took, 8s);
    auto ok = co_await fetch(get(h, "/after"));
    CO_ASSERT_OK(ok);
    EXPECT_EQ(ok->body(), "A GET /after ");
    unpublish();
  });
}

TEST_P(DevServerFront, IdleConnectionsAreClosed) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    Visitor v;
    CO_ASSERT(!co_await v.connect(pub()));
    CO_ASSERT(!co_await v.send(get(host("alpha"))));
    // The answer is read in full first, so that the wait which follows is idle time between
    // requests.
    CO_ASSERT_OK(co_await v.read());
    // Nothing more is asked: the server closes without an answer of its own.
    auto rest = co_await v.readToEnd();
    EXPECT_EQ(rest, "");
    unpublish();
  });
}

class DevServerQuota : public DevServerFront {
 protected:
  void configure(Options& o) override {
    // The base limits are set first and then added to. Without this call the timeouts and the
    // header limit would not be the ones the front tests use.
    DevServerFront::configure(o);
    o.dailyQuota = 1000000;
    o.rateLimit = 400000;
  }
};

TEST_P(DevServerQuota, TrafficCountsAgainstTheDailyQuota) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    auto r = co_await fetch(get(host("alpha"), "/big/600000"));
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->body().size(), 600000u);  // rate-limited, still whole
    auto me = co_await getMe(api(), alice);
    CO_ASSERT_OK(me);
    EXPECT_GT(me->UsageToday, 600000);
    // The body alone is 600000 bytes. The margin of 10000 leaves room for headers and other
    // overhead, but not for counting the body twice.
    EXPECT_LT(me->UsageToday, 610000);
    EXPECT_EQ(me->DailyQuota, 1000000);
    EXPECT_EQ(me->RateLimit, 400000);

    // Usage equal to the quota already counts as used up. The request goes to beta although the
    // traffic went through alpha, because the quota belongs to the account.
    server->setUsage("alice@example.com", 1000000);
    auto over = co_await rawExchange(pub(), get(host("beta")));
    EXPECT_EQ(statusOf(over), 429) << over;
    EXPECT_NE(over.find("pellowbank: this site has used up its traffic for today."), std::string::npos);

    server->setUsage("alice@example.com", 0);
    auto back = co_await fetch(get(host("beta")));
    CO_ASSERT_OK(back);
    EXPECT_EQ(back->result_int(), 200u);
    unpublish();
  });
}

class DevServerPausedVisit : public DevServerFront {
 protected:
  void configure(Options& o) override {
    DevServerFront::configure(o);
    o.rateLimit = 20000;  // a 64 KiB chunk runs 2 s into debt
    o.maxConnections = 3;  // per listener: the control one holds the tunnel and an API call
  }
};

// A visitor who leaves while the account pays off its debt frees its seat at
// once: the rate limit's pause ends with the visit.
TEST_P(DevServerPausedVisit, AVisitorWhoLeavesDoesNotSitOutTheDebt) {
  runAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The coroutine reaches ex through the lambda, so both must outlive the wait; as locals of the
    // awaiting body they do.
    auto sleep = [&](auto d) -> asio::awaitable<void> {
      asio::steady_timer t(ex, d);
      co_await t.async_wait(kTuple);
    };
    CO_ASSERT(co_await publish());
    // With a cap of 3, two silent visitors leave exactly one seat, and first and second have to
    // use it in turn.
    Visitor idle[2];  // leave the public door one seat
    for (auto& v : idle) CO_ASSERT(!co_await v.connect(pub()));
    {
      // The answer's first 64 KiB put the account seconds into debt.
      Visitor first;
      CO_ASSERT(!co_await first.connect(pub()));
      CO_ASSERT(!co_await first.send(get(host("alpha"), "/big/1000000")));
      co_await sleep(200ms);
      first.s->close();
    }
    // The two pauses add up to 500 ms, below the 1 s header limit and the 3 s idle limit, so the
    // silent visitors still hold their seats when second connects.
    co_await sleep(300ms);  // the server sees the visitor go
    Visitor second;
    CO_ASSERT(!co_await second.connect(pub()));
    CO_ASSERT(!co_await second.send(get(host("alpha"), "/after")));
    auto r = co_await second.read();
    CO_ASSERT_OK(r);  // a seat still held would close this connection unanswered
    EXPECT_EQ(r->body(), "A GET /after ");
    unpublish();
  });
}

class DevServerConnectionCap : public DevServerFront {
 protected:
  void configure(Options& o) override {
    DevServerFront::configure(o);
    o.maxConnections = 2;
  }
};

TEST_P(DevServerConnectionCap, ConnectionsPastTheCapAreClosedAndRoomReturns) {
  runAsync([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await publish());
    auto h = host("alpha");
    Visitor first, second, third;
    CO_ASSERT(!co_await first.connect(pub()));
    CO_ASSERT(!co_await second.connect(pub()));
    // Both held connections are served.
    CO_ASSERT(!co_await first.send(get(h, "/one")));
    auto one = co_await first.read();
    CO_ASSERT_OK(one);
    EXPECT_EQ(one->body(), "A GET /one ");
    // The third is closed without an answer, while the others go on.
    CO_ASSERT(!co_await third.connect(pub()));
    // The refused connection is accepted and then closed, so connect() succeeds and the refusal
    // shows only as an empty read.
    auto refused = co_await third.readToEnd();
    EXPECT_EQ(refused, "");
    CO_ASSERT(!co_await second.send(get(h, "/two")));
    auto two = co_await second.read();
    CO_ASSERT_OK(two);
    EXPECT_EQ(two->body(), "A GET /two ");
    // Once one leaves, a newcomer gets in.
    first.s->close();
    bool served = false;
    // The server notices the departure some time after close(), so early tries may still be
    // refused. With 20 ms between tries, the pauses add up to at most 2 s.
    for (int i = 0; i < 100 && !served; ++i) {
      auto r = co_await fetch(get(h, "/later"));
      served = r && r->body() == "A GET /later ";
      if (!served) co_await sleep(20ms);
    }
    EXPECT_TRUE(served);
    EXPECT_NE(log->text().find("too many connections"), std::string::npos);
    unpublish();
  });
}

// Gives the ending of each test's name, as in Arrival/DevServerFront.RoutesByHost/bytes.
// GoogleTest accepts only letters, digits and underscores there.
std::string cutName(const ::testing::TestParamInfo<Cut>& info) {
  switch (info.param) {
    case Cut::whole: return "whole";
    case Cut::bytes: return "bytes";
    case Cut::random: return "pieces";
  }
  return "?";
}

const auto kCuts = ::testing::Values(Cut::whole, Cut::bytes, Cut::random);
// Each fixture needs a line of its own. Parameters are not inherited, and a derived fixture does
// not run the tests of DevServerFront again.
INSTANTIATE_TEST_SUITE_P(Arrival, DevServerFront, kCuts, cutName);
INSTANTIATE_TEST_SUITE_P(Arrival, DevServerQuota, kCuts, cutName);
INSTANTIATE_TEST_SUITE_P(Arrival, DevServerConnectionCap, kCuts, cutName);
// This test depends on short fixed pauses, so it runs only with whole writes.
INSTANTIATE_TEST_SUITE_P(Arrival, DevServerPausedVisit, ::testing::Values(Cut::whole), cutName);

}  // namespace
}  // namespace pellowbank::devserver::test
