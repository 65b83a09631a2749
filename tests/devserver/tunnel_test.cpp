// The tunnel endpoint: the handshake's server side, refusals, 4001 and 4002,
// the fault switches and bad input on the WebSocket.

#include "base/await.hpp"
#include "harness.hpp"

namespace pellowbank::devserver::test {
namespace {

// Drives WebSocket clients through the tunnel handshake and checks the verdicts, close codes and
// account state that result. A test logs a device in, since the handshake needs its id and key,
// and then works at one of two levels. connectWs gives a bare connection on which the test sends
// each message or runs handshake itself, while openTunnel goes on to a session that forwards to a
// LocalSite. Names and faults belong to the server, not to a connection, so what one step claims
// or adds shapes the later steps of the same test.
class DevServerTunnel : public ServerTest {
 protected:
  void configure(Options& o) override {
    // The refusal and revocation tests count on this value: two open names fill an account, and a
    // third is refused with name_limit.
    o.maxNames = 2;
    // Shorter than the 15 s read in the silent client test, so there the server's limit ends the
    // wait and not the client's.
    o.handshakeTimeout = 5s;
  }

  // Stops after the upgrade, so the caller chooses the first message. A failed connect is recorded
  // with EXPECT and the client is still returned, because gtest's ASSERT macros use a plain
  // return, which a coroutine does not allow.
  asio::awaitable<std::shared_ptr<WsClient>> connectWs() {
    auto c = std::make_shared<WsClient>();
    auto e = co_await c->connect(api());
    EXPECT_FALSE(e) << e.text();
    co_return c;
  }

  // The tag begins the body this site answers with, which lets a test tell which of two sites a
  // visitor reached. The caller stops the site when done.
  asio::awaitable<std::shared_ptr<LocalSite>> site(std::string tag = "site") {
    auto s = std::make_shared<LocalSite>(std::move(tag));
    co_await s->start();
    co_return s;
  }
};

TEST_F(DevServerTunnel, GrantedHandshakeClaimsTheName) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    auto c = co_await connectWs();
    auto h = co_await handshake(*c, *d, "my-site");
    CO_ASSERT_OK(h);
    EXPECT_TRUE(h->challenged);
    EXPECT_EQ(h->nonce.size(), 32u);
    EXPECT_TRUE(h->reply.OK);
    // The address carries the visitors' port, pub(), although the handshake itself ran against
    // api().
    EXPECT_EQ(h->reply.URL, "http://my-site.localhost:" + std::to_string(pub()));
    EXPECT_TRUE(h->reply.Code.empty());
    auto me = co_await getMe(api(), *d);
    CO_ASSERT_OK(me);
    EXPECT_EQ(*me->Names, std::vector<std::string>{"my-site"});
    // Names lists what the account holds and Online what has an open tunnel. They agree here
    // because c is still connected; the revocation test shows them differ.
    EXPECT_EQ(*me->Online, std::vector<std::string>{"my-site"});

    // Every challenge is fresh.
    auto c2 = co_await connectWs();
    auto h2 = co_await handshake(*c2, *d, "my-site");
    CO_ASSERT_OK(h2);
    EXPECT_NE(h2->nonce, h->nonce);
  });
}

TEST_F(DevServerTunnel, RefusedHandshakes) {
  runAsync([&]() -> asio::awaitable<void> {
    auto alice = co_await login(api(), "alice@example.com");
    auto revoked = co_await login(api(), "alice@example.com", "old");
    auto bob = co_await login(api(), "bob@example.com");
    CO_ASSERT_OK(alice);
    CO_ASSERT_OK(revoked);
    CO_ASSERT_OK(bob);
    auto s = co_await site();
    // Does two jobs: it fills bob's limit of 2 for the "third" case, and it takes both names so
    // that suggestions for "bobs" must skip "bobs-2" and start at "bobs-3". The tunnels are not
    // kept, as the cases need the names claimed rather than online.
    for (std::string n : {"bobs", "bobs-2"}) CO_ASSERT_OK(co_await openTunnel(api(), *bob, n, s->addr()));
    auto r = co_await signedRequest(api(), *alice, "DELETE", "/api/v1/devices/" + revoked->id);
    CO_ASSERT_OK(r);
    // Keeps alice's valid key and changes only the id, so the refusal can come only from the id
    // being unknown.
    Dev unknown = *alice;
    unknown.id = "no-such-device";
    auto wrongKey = std::move(*crypto::generateKey());

    // One refused attempt and the verdict expected for it. The device and signer are held by
    // pointer, so they must outlive the table; a null signer is the ordinary case, without a
    // substitute key. Only the version case expects no challenge: a wrong version is refused at
    // the hello, while the other refusals, those about names included, come after the challenge.
    struct Case {
      std::string what;
      const Dev* dev;
      std::string name;
      int version;
      const crypto::KeyPair* signer;
      bool challenged;
      std::string code;
      std::vector<std::string> suggestions;
    } cases[] = {
        {"other version", &*alice, "fine", 1, nullptr, false, "version", {}},
        {"wrong key", &*alice, "fine", 2, &wrongKey, true, "auth_failed", {}},
        {"unknown device", &unknown, "fine", 2, nullptr, true, "auth_failed", {}},
        {"revoked device", &*revoked, "fine", 2, nullptr, true, "device_revoked", {}},
        {"invalid name", &*alice, "Not_Valid", 2, nullptr, true, "name_invalid", {}},
        {"punycode", &*alice, "xn--abc", 2, nullptr, true, "name_invalid", {}},
        {"reserved name", &*alice, "api", 2, nullptr, true, "name_reserved", {"api-2", "api-3", "api-4"}},
        {"taken name", &*alice, "bobs", 2, nullptr, true, "name_taken", {"bobs-3", "bobs-4", "bobs-5"}},
        {"over the limit", &*bob, "third", 2, nullptr, true, "name_limit", {}},
    };
    for (const auto& c : cases) {
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *c.dev, c.name, c.version, c.signer);
      CO_ASSERT_OK(h);
      EXPECT_FALSE(h->reply.OK) << c.what;
      EXPECT_EQ(h->challenged, c.challenged) << c.what;
      EXPECT_EQ(h->reply.Code, c.code) << c.what;
      EXPECT_FALSE(h->reply.Error.empty()) << c.what;
      // A reply without the suggestions member counts as an empty list, so cases that expect none
      // pass either way.
      EXPECT_EQ(h->reply.Suggestions.value_or(std::vector<std::string>{}), c.suggestions) << c.what;
      EXPECT_TRUE(h->reply.URL.empty()) << c.what;
    }
    // A refused name stays free.
    auto me = co_await getMe(api(), *alice);
    CO_ASSERT_OK(me);
    // Covers every name alice was refused, among them "fine", which is valid and free and failed
    // only because of the version, key or device.
    EXPECT_TRUE(me->Names->empty());
    s->stop();
  });
}

TEST_F(DevServerTunnel, OpeningANameAgainReplacesTheOlderTunnel) {
  runAsync([&]() -> asio::awaitable<void> {
    auto laptop = co_await login(api(), "alice@example.com", "laptop");
    auto desk = co_await login(api(), "alice@example.com", "desk");
    CO_ASSERT_OK(laptop);
    CO_ASSERT_OK(desk);
    auto s1 = co_await site("first");
    auto s2 = co_await site("second");
    auto older = co_await openTunnel(api(), *laptop, "shared", s1->addr());
    CO_ASSERT_OK(older);
    // Both devices belong to one account, so this is a takeover and not name_taken, which the
    // refusal test gets when another account holds the name.
    auto newer = co_await openTunnel(api(), *desk, "shared", s2->addr());
    CO_ASSERT_OK(newer);
    // The older client learns of its replacement through its own connection, some time after the
    // newer grant, so the test has to wait before it reads the close code.
    CO_ASSERT(co_await eventually([&] { return older->ws->ended; }));
    EXPECT_EQ(older->ws->closeCode, 4001);
    EXPECT_FALSE(newer->ws->ended);
    // Visitors reach the newer one.
    Visitor v;
    CO_ASSERT(!co_await v.connect(pub()));
    CO_ASSERT(!co_await v.send(get("shared.localhost")));
    auto res = co_await v.read();
    CO_ASSERT_OK(res);
    // The body starts with the tag of the site that answered; a request still routed to the older
    // tunnel would give "first".
    EXPECT_EQ(res->body(), "second GET / ");
    s1->stop();
    s2->stop();
  });
}

TEST_F(DevServerTunnel, RevokingTheDeviceClosesItsTunnelsWith4002) {
  runAsync([&]() -> asio::awaitable<void> {
    auto laptop = co_await login(api(), "alice@example.com", "laptop");
    auto desk = co_await login(api(), "alice@example.com", "desk");
    CO_ASSERT_OK(laptop);
    CO_ASSERT_OK(desk);
    auto s = co_await site();
    auto a = co_await openTunnel(api(), *laptop, "one", s->addr());
    auto b = co_await openTunnel(api(), *laptop, "two", s->addr());
    auto other = co_await openTunnel(api(), *desk, "one", s->addr());  // replaces a with 4001
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    CO_ASSERT_OK(other);
    CO_ASSERT(co_await eventually([&] { return a->ws->ended; }));
    EXPECT_EQ(a->ws->closeCode, 4001);
    // Signed by desk, which stays valid, so the same device can still ask for the account's state
    // afterwards.
    auto r = co_await signedRequest(api(), *desk, "DELETE", "/api/v1/devices/" + laptop->id);
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->status, 204);
    CO_ASSERT(co_await eventually([&] { return b->ws->ended; }));
    EXPECT_EQ(b->ws->closeCode, 4002);
    // Revocation goes by device and not by name or account: "one" was opened by laptop first but
    // now belongs to desk's tunnel, so it stays up.
    EXPECT_FALSE(other->ws->ended);
    auto me = co_await getMe(api(), *desk);
    CO_ASSERT_OK(me);
    // Closing a tunnel does not give up its name. "two" is still held after its tunnel ended with
    // 4002, but only "one" is online.
    EXPECT_EQ(*me->Names, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(*me->Online, std::vector<std::string>{"one"});
    s->stop();
  });
}

// addConnectFault returns an error, so a negated check means the fault was accepted. A fault
// without Times is used up by one matching attempt, which is why each block connects once and the
// next starts clean; an extra connection in between would consume the fault meant for another
// block.
TEST_F(DevServerTunnel, ConnectFaults) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);

    // A refusal of the server's choosing, before any challenge.
    CO_ASSERT(!server->addConnectFault({.Kind = "refuse", .Code = "name_taken", .Error = "held",
                                        .Suggestions = std::vector<std::string>{"x-1", "x-2"}}));
    {
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      CO_ASSERT_OK(h);
      EXPECT_FALSE(h->challenged);
      EXPECT_FALSE(h->reply.OK);
      EXPECT_EQ(h->reply.Code, "name_taken");
      EXPECT_EQ(h->reply.Error, "held");
      EXPECT_EQ(*h->reply.Suggestions, (std::vector<std::string>{"x-1", "x-2"}));
    }
    // Granted in one round trip, to the device the fault names; another
    // device is challenged as always, and the fault needs a device.
    EXPECT_TRUE(server->addConnectFault({.Kind = "no_challenge"}));
    CO_ASSERT(!server->addConnectFault({.Kind = "no_challenge", .DeviceID = "someone-else", .Times = 1}));
    {
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      CO_ASSERT_OK(h);
      EXPECT_TRUE(h->challenged);
    }
    CO_ASSERT(!server->addConnectFault({.Kind = "no_challenge", .DeviceID = d->id}));
    {
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      CO_ASSERT_OK(h);
      EXPECT_FALSE(h->challenged);
      EXPECT_TRUE(h->reply.OK);
      EXPECT_EQ(h->reply.URL, "http://mine.localhost:" + std::to_string(pub()));
    }
    // Faults last as many attempts as asked, then the usual handshake is back.
    CO_ASSERT(!server->addConnectFault({.Kind = "refuse", .Code = "unavailable", .Times = 2}));
    // Times is 2, so the first two attempts get "unavailable" and the third has an empty code,
    // meaning it was granted.
    for (std::string want : {"unavailable", "unavailable", ""}) {
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      CO_ASSERT_OK(h);
      EXPECT_EQ(h->reply.Code, want);
    }
    // The challenge held back.
    CO_ASSERT(!server->addConnectFault({.Kind = "delay_challenge", .DelayMs = 10000}));
    {
      auto ws = co_await connectWs();
      // The hello is sent by hand because the test looks at the silence between hello and
      // challenge. The 300 ms read is far below both the 10000 ms delay and the 5 s handshake
      // limit.
      protocol::Hello hello{2, d->id, "mine"};
      CO_ASSERT(!co_await ws->send(hello));
      auto first = co_await ws->read(300ms);
      EXPECT_FALSE(first) << "a challenge came despite the delay";
    }
    // A session closed with a status of the test's choosing.
    CO_ASSERT(!server->addConnectFault({.Kind = "close_after", .DelayMs = 50, .Status = 4002}));
    {
      auto s = co_await site();
      auto t = co_await openTunnel(api(), *d, "mine", s->addr());
      CO_ASSERT_OK(t);
      CO_ASSERT(co_await eventually([&] { return t->ws->ended; }));
      EXPECT_EQ(t->ws->closeCode, 4002);
      s->stop();
    }
    // A text message after the grant.
    CO_ASSERT(!server->addConnectFault({.Kind = "text_after", .Text = "surprise"}));
    {
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      CO_ASSERT_OK(h);
      EXPECT_TRUE(h->reply.OK);
      auto text = co_await ws->read();
      CO_ASSERT_OK(text);
      // Checks the message type as well as the content, since the session's own data travels in
      // binary messages.
      EXPECT_TRUE(ws->ws->got_text());
      EXPECT_EQ(*text, "surprise");
    }
    // The upgrade refused.
    CO_ASSERT(!server->addConnectFault({.Kind = "fail_upgrade", .Status = 502}));
    {
      // Builds the client directly, because connectWs would record the expected connect failure as
      // a test failure.
      auto ws = std::make_shared<WsClient>();
      auto failed = co_await ws->connect(api());
      EXPECT_TRUE(failed);
      EXPECT_EQ(ws->upgradeStatus, 502);
    }
    // Bad faults are refused.
    EXPECT_TRUE(server->addConnectFault({.Kind = "explode"}));
    EXPECT_TRUE(server->addConnectFault({.Kind = "drop", .Stage = "whenever"}));
    // WebSocket close codes start at 1000, so 99 could not be sent in a close frame.
    EXPECT_TRUE(server->addConnectFault({.Kind = "close_after", .Status = 99}));
  });
}

TEST_F(DevServerTunnel, DroppedConnections) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    struct Case {
      std::string stage;
      // Whether handshake returns a reply at all. The first two stages cut the connection before
      // the verdict, so it fails; in the last the verdict is read and only the next read fails.
      bool verdictArrives;
    } cases[] = {{"after_hello", false}, {"after_proof", false}, {"after_verdict", true}};
    for (const auto& c : cases) {
      CO_ASSERT(!server->addConnectFault({.Kind = "drop", .Stage = c.stage}));
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      EXPECT_EQ(bool(h), c.verdictArrives) << c.stage;
      if (c.verdictArrives) {
        auto more = co_await ws->read();
        EXPECT_FALSE(more);
      }
      EXPECT_EQ(ws->closeCode, 0) << c.stage << ": a drop sends no close frame";
    }
    // A dropped tunnel does not stay online.
    bool offline = false;
    // Polls by hand because the check itself must await getMe, while the condition given to
    // eventually is a plain function. A hundred tries with 20 ms pauses allow about two seconds
    // plus the requests.
    for (int i = 0; i < 100 && !offline; ++i) {
      auto me = co_await getMe(api(), *d);
      CO_ASSERT_OK(me);
      offline = me->Online->empty();
      if (!offline) co_await sleep(20ms);
    }
    EXPECT_TRUE(offline);
  });
}

TEST_F(DevServerTunnel, BadInputOnTheWebSocket) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    {  // not JSON
      auto ws = co_await connectWs();
      CO_ASSERT(!co_await ws->sendText("{hello"));
      auto end1 = co_await ws->read();
      EXPECT_FALSE(end1);
      EXPECT_EQ(ws->closeCode, 1007);
      EXPECT_EQ(ws->ws->reason().reason, "failed to unmarshal JSON");
    }
    {  // wrong member types
      auto ws = co_await connectWs();
      CO_ASSERT(!co_await ws->sendText(R"({"version":"two","device_id":[],"name":{}})"));
      auto end2 = co_await ws->read();
      EXPECT_FALSE(end2);
      EXPECT_EQ(ws->closeCode, 1007);
    }
    {  // too long
      // The send's result is ignored because the server may close while the 40000 characters are
      // still being written.
      auto ws = co_await connectWs();
      (void)co_await ws->sendText(R"({"name":")" + std::string(40000, 'a') + R"("})");
      auto end3 = co_await ws->read();
      EXPECT_FALSE(end3);
      // The server answers 1009 and closes; the reset that closing with
      // unread bytes causes may overtake the close frame, so the server's
      // own account is what is checked.
      EXPECT_TRUE(ws->closeCode == 1009 || ws->closeCode == 0) << ws->closeCode;
      CO_ASSERT(co_await eventually([&] { return log->text().find("exceeded the locally configured limit") != std::string::npos; }));
    }
    {  // a bad proof record
      auto ws = co_await connectWs();
      protocol::Hello hello{2, d->id, "mine"};
      CO_ASSERT(!co_await ws->send(hello));
      // Takes the challenge off the connection first, so that the next read returns the server's
      // reaction to the proof.
      CO_ASSERT_OK(co_await ws->read());
      CO_ASSERT(!co_await ws->sendText(R"({"signature":"***"})"));
      auto end4 = co_await ws->read();
      EXPECT_FALSE(end4);
      EXPECT_EQ(ws->closeCode, 1007);
    }
    {  // a proof that is not 64 bytes
      auto ws = co_await connectWs();
      protocol::Hello hello{2, d->id, "mine"};
      CO_ASSERT(!co_await ws->send(hello));
      CO_ASSERT_OK(co_await ws->read());
      // Ten bytes that decode properly but cannot be a signature. Unlike the unreadable record
      // above, which closes with 1007, this gets an ordinary auth_failed verdict.
      protocol::Proof shortProof{json::Bytes(10, 1)};
      CO_ASSERT(!co_await ws->send(shortProof));
      auto v = co_await ws->read();
      CO_ASSERT_OK(v);
      EXPECT_NE(v->find(R"("code":"auth_failed")"), std::string::npos) << *v;
    }
    {  // text in the session ends it with 1003
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      CO_ASSERT_OK(h);
      CO_ASSERT(h->reply.OK);
      CO_ASSERT(!co_await ws->sendText("not yamux"));
      auto end5 = co_await ws->read();
      EXPECT_FALSE(end5);
      EXPECT_EQ(ws->closeCode, 1003);
    }
    {  // garbage frames end only that session
      auto ws = co_await connectWs();
      auto h = co_await handshake(*ws, *d, "mine");
      CO_ASSERT_OK(h);
      // Without binary mode the junk could go out as text and end the session as in the block
      // above, never reaching the frame reader.
      ws->ws->binary(true);
      std::string junk(64, '\x7f');
      (void)co_await ws->ws->async_write(asio::buffer(junk), kTuple);
      // A go away may come first; then the end.
      for (int i = 0; i < 10 && !ws->ended; ++i) (void)co_await ws->read(2000ms);
      EXPECT_TRUE(ws->ended);
    }
    // The server still serves.
    auto s = co_await site();
    // Uses the same device and name as the broken sessions, so it also shows that they left the
    // name usable.
    auto t = co_await openTunnel(api(), *d, "mine", s->addr());
    CO_ASSERT_OK(t);
    s->stop();
  });
}

TEST_F(DevServerTunnel, SilentClientsAreCutOffAfterTheHandshakeLimit) {
  runAsync(
      [&]() -> asio::awaitable<void> {
        auto ws = co_await connectWs();
        // Says nothing: the server gives up after its handshake limit.
        auto r = co_await ws->read(15000ms);
        EXPECT_FALSE(r);
        // A read that merely ran out of time would also give no result; ended shows that the
        // connection itself was closed.
        EXPECT_TRUE(ws->ended);
      },
      30s);
}

TEST_F(DevServerTunnel, StopClosesTunnels) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    auto s = co_await site();
    auto t = co_await openTunnel(api(), *d, "mine", s->addr());
    CO_ASSERT_OK(t);
    server->stop();
    CO_ASSERT(co_await eventually([&] { return t->ws->ended; }));
    // 1001 is WebSocket's "going away" status, which tells the client that the server is stopping,
    // as opposed to 4001 or 4002 for a replaced tunnel or a revoked device.
    EXPECT_EQ(t->ws->closeCode, 1001);
    s->stop();
  });
}

}  // namespace
}  // namespace pellowbank::devserver::test
