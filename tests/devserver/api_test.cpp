// The control API over loopback HTTP: registration, signatures, the account
// record, names, devices, refusals, the admin endpoint and the state file.

#include <filesystem>
#include <fstream>

#include "base/await.hpp"
#include "devserver/detail/core.hpp"
#include "harness.hpp"
#include "platform/platform.hpp"

namespace pellowbank::devserver::test {
namespace {

using detail::ListenerCaps;
using detail::listenerCaps;

// Small limits let the tests cross them with little data: 5000 body bytes pass 4096, a 4000-byte
// field passes 2048, and two open names use up the allowance. Quota and rate are plain figures
// that the account record must return unchanged.
class DevServerApi : public ServerTest {
 protected:
  void configure(Options& o) override {
    o.domain = "example.test";
    o.maxNames = 2;
    o.dailyQuota = 5000;
    o.rateLimit = 777;
    o.maxApiBodyBytes = 4096;
    o.maxHeaderBytes = 2048;
  }
};

TEST_F(DevServerApi, LoginRegistersDevicesAndRefusesBadTokens) {
  runAsync([&]() -> asio::awaitable<void> {
    auto a = co_await login(api(), "Alice@Example.com");
    // GoogleTest's ASSERT macros leave with a plain return, which a coroutine may not contain, so
    // fatal checks inside these lambdas use the CO_ forms.
    CO_ASSERT_OK(a);
    EXPECT_EQ(a->email, "alice@example.com");
    EXPECT_FALSE(a->id.empty());
    auto b = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(b);
    // Both spellings of the address reach one lower-case account, but each login registers a
    // device of its own.
    EXPECT_NE(a->id, b->id);

    auto key = crypto::generateKey()->publicKey;
    // A token that names no usable address is 401; a valid token with bad fields is 400. The
    // 31-byte key is one byte short of an Ed25519 public key. The 5000 spaces exceed the 4096-byte
    // body limit and get 413 instead of a JSON error. That answer shares the code bad_request, so
    // only the status tells the two apart.
    struct Case {
      std::string body;
      int status;
      std::string code;
    } cases[] = {
        {json::marshal(protocol::LoginRequest{"google-id-token", "pc", key}), 401, "auth_failed"},
        {json::marshal(protocol::LoginRequest{"dev:", "pc", key}), 401, "auth_failed"},
        {json::marshal(protocol::LoginRequest{"dev:not-an-address", "pc", key}), 401, "auth_failed"},
        {json::marshal(protocol::LoginRequest{"dev:a@b.c", "pc", json::Bytes(31, 1)}), 400, "bad_request"},
        {json::marshal(protocol::LoginRequest{"dev:a@b.c", std::string(300, 'n'), key}), 400, "bad_request"},
        {"{not json", 400, "bad_request"},
        {R"({"id_token":5})", 400, "bad_request"},
        {std::string(5000, ' '), 413, "bad_request"},
    };
    for (const auto& c : cases) {
      auto r = co_await request(api(), "POST", "/api/v1/login", c.body);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->status, c.status) << c.body.substr(0, 80);
      EXPECT_EQ(apiError(*r).Code, c.code) << c.body.substr(0, 80);
      EXPECT_FALSE(apiError(*r).Error.empty());
    }
  });
}

TEST_F(DevServerApi, MeShowsTheAccountWithTheCallerMarked) {
  runAsync([&]() -> asio::awaitable<void> {
    auto a = co_await login(api(), "alice@example.com", "laptop");
    auto b = co_await login(api(), "alice@example.com", "desk");
    auto other = co_await login(api(), "bob@example.com", "bobs");
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    CO_ASSERT_OK(other);
    // The second device signs, so Current must be false for the first entry and true for the
    // second. Bob's login is there to show that another account's device stays out of the list.
    auto raw = co_await signedRequest(api(), *b, "GET", "/api/v1/me");
    CO_ASSERT_OK(raw);
    EXPECT_EQ(raw->status, 200);
    EXPECT_EQ(raw->contentType, "application/json");
    // Lists are present even when empty; times are RFC 3339.
    EXPECT_NE(raw->body.find(R"("names":[])"), std::string::npos) << raw->body;
    EXPECT_NE(raw->body.find(R"("online":[])"), std::string::npos) << raw->body;

    protocol::Me me;
    CO_ASSERT(!json::unmarshal(raw->body, me));
    EXPECT_EQ(me.Email, "alice@example.com");
    EXPECT_EQ(me.Domain, "example.test");
    EXPECT_EQ(me.MaxNames, 2);
    EXPECT_EQ(me.DailyQuota, 5000);
    EXPECT_EQ(me.RateLimit, 777);
    EXPECT_EQ(me.UsageToday, 0);
    CO_ASSERT(me.Devices && me.Devices->size() == 2);
    // Devices are listed in the order they logged in; the indexes below depend on it.
    EXPECT_EQ((*me.Devices)[0].ID, a->id);
    EXPECT_EQ((*me.Devices)[0].Name, "laptop");
    EXPECT_FALSE((*me.Devices)[0].Current);
    EXPECT_EQ((*me.Devices)[1].ID, b->id);
    EXPECT_TRUE((*me.Devices)[1].Current);
    for (const auto& d : *me.Devices) {
      EXPECT_FALSE(d.CreatedAt.isZero());
      EXPECT_FALSE(d.LastSeen.isZero());
      // The minute of slack allows for a slow run between the login and this check.
      EXPECT_LE(std::abs(d.CreatedAt.unixSeconds - nowSeconds()), 60);
    }
  });
}

TEST_F(DevServerApi, SignatureChecks) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    auto stranger = co_await login(api(), "eve@example.com");
    CO_ASSERT_OK(d);
    CO_ASSERT_OK(stranger);
    auto ts = nowSeconds();
    // This header has the form "Pellowbank device=ID,ts=SECONDS,sig=SIGNATURE". Many cases below
    // are cut from it, so that just one part is wrong; substr(11), for one, drops the scheme word
    // and its space.
    auto good = authorization(*d, "GET", "/api/v1/me", ts, "");
    // The copy keeps the registered device id but signs with a fresh key, so the lookup succeeds
    // and the signature check has to refuse it.
    Dev forged = *d;
    forged.key = std::move(*crypto::generateKey());
    // Age is tested around 300 seconds. A stamp 301 seconds old only gets older while the loop
    // runs, so one second over is enough. A future stamp drifts towards the allowed range, hence
    // 330, and an accepted old one drifts out of it, hence 270. The 20-digit stamp does not fit in
    // 64 bits and must end in a plain 401. Signing covers method and full target, so adding "?x=1"
    // breaks a good signature.
    struct Case {
      std::string what;
      std::string target;
      std::string auth;  // empty: none
      int status;
      std::string code;
    } cases[] = {
        {"good", "/api/v1/me", good, 200, ""},
        {"no header", "/api/v1/me", "", 401, "auth_failed"},
        {"other scheme", "/api/v1/me", "Bearer " + good.substr(11), 401, "auth_failed"},
        {"fields out of order", "/api/v1/me",
         "Pellowbank ts=" + std::to_string(ts) + ",device=" + d->id + ",sig=" + good.substr(good.find("sig=") + 4),
         401, "auth_failed"},
        {"space after comma", "/api/v1/me", "Pellowbank device=" + d->id + ", ts=" + good.substr(good.find("ts=") + 3),
         401, "auth_failed"},
        {"wrong key", "/api/v1/me", authorization(forged, "GET", "/api/v1/me", ts, ""), 401, "auth_failed"},
        {"other device's id", "/api/v1/me",
         "Pellowbank device=" + stranger->id + good.substr(good.find(",ts=")), 401, "auth_failed"},
        {"unknown device", "/api/v1/me", "Pellowbank device=nobody" + good.substr(good.find(",ts=")), 401,
         "auth_failed"},
        {"301 s old", "/api/v1/me", authorization(*d, "GET", "/api/v1/me", ts - 301, ""), 401, "auth_failed"},
        // `ts` was read before the requests: margins hold on a loaded machine.
        {"330 s ahead", "/api/v1/me", authorization(*d, "GET", "/api/v1/me", ts + 330, ""), 401, "auth_failed"},
        {"270 s old", "/api/v1/me", authorization(*d, "GET", "/api/v1/me", ts - 270, ""), 200, ""},
        {"huge ts", "/api/v1/me", "Pellowbank device=" + d->id + ",ts=99999999999999999999,sig=x", 401,
         "auth_failed"},
        {"another target signed", "/api/v1/me?x=1", good, 401, "auth_failed"},
        {"other method signed", "/api/v1/me", authorization(*d, "DELETE", "/api/v1/me", ts, ""), 401,
         "auth_failed"},
        {"short signature", "/api/v1/me", good.substr(0, good.size() - 2), 401, "auth_failed"},
    };
    for (const auto& c : cases) {
      Headers h;
      // An empty entry sends no Authorization header at all, which is a different case from a
      // header with an empty value.
      if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
      auto r = co_await request(api(), "GET", c.target, {}, h);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
      if (!c.code.empty()) {
        EXPECT_EQ(apiError(*r).Code, c.code) << c.what;
      }
    }
    // The request target is verified as received, escapes included.
    auto esc = co_await signedRequest(api(), *d, "GET", "/api/v1/names/check?name=%61bc");
    CO_ASSERT_OK(esc);
    EXPECT_EQ(esc->status, 200) << esc->body;
  });
}

TEST_F(DevServerApi, ReplayedChangesAreRefusedRepeatedReadsAreNot) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    auto other = co_await login(api(), "alice@example.com", "desk");
    CO_ASSERT_OK(d);
    CO_ASSERT_OK(other);
    auto target = "/api/v1/devices/" + other->id;
    // Signed once and sent twice, so both requests carry the same timestamp and signature.
    auto auth = authorization(*d, "DELETE", target, nowSeconds(), "");
    auto first = co_await request(api(), "DELETE", target, {}, authHeader(auth));
    CO_ASSERT_OK(first);
    EXPECT_EQ(first->status, 204);
    auto again = co_await request(api(), "DELETE", target, {}, authHeader(auth));
    CO_ASSERT_OK(again);
    // The device is already gone by now, so a server that looked it up first would answer 404.
    // Getting 409 shows that the replay check comes before the lookup.
    EXPECT_EQ(again->status, 409);
    EXPECT_EQ(apiError(*again).Code, "replayed");

    // Two identical reads in the same second sign the same bytes; both are
    // answered (the page loads the account record twice at start-up).
    auto meAuth = authorization(*d, "GET", "/api/v1/me", nowSeconds(), "");
    for (int i = 0; i < 2; ++i) {
      auto r = co_await request(api(), "GET", "/api/v1/me", {}, authHeader(meAuth));
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->status, 200);
    }
  });
}

TEST_F(DevServerApi, RevokingDevices) {
  runAsync([&]() -> asio::awaitable<void> {
    auto a = co_await login(api(), "alice@example.com");
    auto b = co_await login(api(), "alice@example.com", "desk");
    auto bob = co_await login(api(), "bob@example.com");
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    CO_ASSERT_OK(bob);
    // Another account's device, an unknown one: not found.
    for (std::string id : {bob->id, std::string("nobody")}) {
      // Both ids get the same answer, so the caller cannot learn whether a device exists in
      // another account. The targets differ, so the second request is no replay of the first.
      auto r = co_await signedRequest(api(), *a, "DELETE", "/api/v1/devices/" + id);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(apiError(*r).Code, "not_found");
    }
    auto r = co_await signedRequest(api(), *a, "DELETE", "/api/v1/devices/" + b->id);
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
    auto me = co_await getMe(api(), *a);
    CO_ASSERT_OK(me);
    // A revoked device leaves the list at once; only the caller remains.
    CO_ASSERT(me->Devices && me->Devices->size() == 1);
    // The revoked device is told so, whatever it asks.
    for (std::string target : {"/api/v1/me", "/api/v1/names/check?name=abc"}) {
      auto gone = co_await signedRequest(api(), *b, "GET", target);
      CO_ASSERT_OK(gone);
      // A revoked device gets 403 with its own code, while an id the server has not seen gets 401.
      // The server therefore has to remember revoked devices and not just delete them.
      EXPECT_EQ(gone->status, 403);
      EXPECT_EQ(apiError(*gone).Code, "device_revoked");
    }
    // Again, from a third device (the same request from `a` in the same
    // second would be a replay).
    auto tablet = co_await login(api(), "alice@example.com", "tablet");
    CO_ASSERT_OK(tablet);
    auto twice = co_await signedRequest(api(), *tablet, "DELETE", "/api/v1/devices/" + b->id);
    CO_ASSERT_OK(twice);
    // To the account's other devices a revoked device is simply not found, so revoking it twice is
    // not a success.
    EXPECT_EQ(twice->status, 404);
    // Signing out: a device may revoke itself.
    auto self = co_await signedRequest(api(), *a, "DELETE", "/api/v1/devices/" + a->id);
    CO_ASSERT_OK(self);
    EXPECT_EQ(self->status, 204);
  });
}

TEST_F(DevServerApi, NameChecks) {
  runAsync([&]() -> asio::awaitable<void> {
    auto a = co_await login(api(), "alice@example.com");
    auto bob = co_await login(api(), "bob@example.com");
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(bob);
    auto site = std::make_shared<LocalSite>("x");
    co_await site->start();
    // Names are claimed by opening them.
    for (std::string n : {"taken", "taken-2"}) {
      // Opening both names uses up Bob's allowance of two, which the limit check at the end needs.
      // The names stay his after this result goes out of scope.
      auto t = co_await openTunnel(api(), *bob, n, site->addr());
      CO_ASSERT_OK(t);
    }
    // The query value is decoded before it is judged: "%66ree" becomes "free" and "a+b" becomes "a
    // b", which is invalid because of the space. Suggestions add a number from 2 upwards and skip
    // names in use: "www" offers -2 to -4, but "taken" starts at -3 because Bob also holds
    // "taken-2". Invalid names get no suggestions.
    struct Case {
      std::string query;
      std::string name;
      bool available;
      std::string code;
      std::vector<std::string> suggestions;
    } cases[] = {
        {"free-name", "free-name", true, "", {}},
        {"%66ree", "free", true, "", {}},
        {"a+b", "a b", false, "name_invalid", {}},
        {"", "", false, "name_invalid", {}},
        {"Upper", "Upper", false, "name_invalid", {}},
        {"xn--abc", "xn--abc", false, "name_invalid", {}},
        {"www", "www", false, "name_reserved", {"www-2", "www-3", "www-4"}},
        {"taken", "taken", false, "name_taken", {"taken-3", "taken-4", "taken-5"}},
    };
    for (const auto& c : cases) {
      auto r = co_await signedRequest(api(), *a, "GET", "/api/v1/names/check?name=" + c.query);
      CO_ASSERT_OK(r);
      // An unavailable name is still a successful check; the refusal is in the body, not in the
      // status.
      EXPECT_EQ(r->status, 200);
      protocol::NameCheck nc;
      CO_ASSERT(!json::unmarshal(r->body, nc));
      EXPECT_EQ(nc.Name, c.name) << c.query;
      EXPECT_EQ(nc.Available, c.available) << c.query;
      EXPECT_EQ(nc.Code, c.code) << c.query;
      // A reply may leave the list out, which counts here as an empty one.
      EXPECT_EQ(nc.Suggestions.value_or(std::vector<std::string>{}), c.suggestions) << c.query;
      if (c.available) {
        EXPECT_EQ(r->body.find("code"), std::string::npos) << r->body;
      }
    }
    // Bob holds two of two: his own names are his, a third is over the limit.
    auto own = co_await signedRequest(api(), *bob, "GET", "/api/v1/names/check?name=taken");
    auto limit = co_await signedRequest(api(), *bob, "GET", "/api/v1/names/check?name=third");
    CO_ASSERT_OK(own);
    CO_ASSERT_OK(limit);
    // Holding a name comes before the limit: Bob is at two of two, yet his own name is reported as
    // available to him.
    EXPECT_NE(own->body.find(R"("available":true)"), std::string::npos) << own->body;
    EXPECT_NE(limit->body.find(R"("code":"name_limit")"), std::string::npos) << limit->body;
    site->stop();
  });
}

TEST_F(DevServerApi, ReleasingNames) {
  runAsync([&]() -> asio::awaitable<void> {
    auto a = co_await login(api(), "alice@example.com");
    auto bob = co_await login(api(), "bob@example.com");
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(bob);
    auto site = std::make_shared<LocalSite>("x");
    co_await site->start();
    // Opening the tunnel is what claims the name, and it leaves a live connection whose closing
    // can be watched further down.
    auto t = co_await openTunnel(api(), *a, "my-site", site->addr());
    CO_ASSERT_OK(t);
    // Bob cannot release Alice's name; nobody can release what nobody holds.
    for (auto [dev, target] : {std::pair{&*bob, "/api/v1/names/my-site"}, std::pair{&*a, "/api/v1/names/a%2Fb"}}) {
      // Bob signs the first request and Alice the second. A name held by someone else and a name
      // held by nobody give the same 404.
      auto r = co_await signedRequest(api(), *dev, "DELETE", target);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->status, 404) << target;
      EXPECT_EQ(apiError(*r).Code, "not_found");
    }
    // The segment is unescaped before it is looked up.
    auto r = co_await signedRequest(api(), *a, "DELETE", "/api/v1/names/my%2Dsite");
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->status, 204);
    auto me = co_await getMe(api(), *a);
    CO_ASSERT_OK(me);
    // Releasing a name also takes it off the online list, though its client has not disconnected
    // by itself.
    EXPECT_TRUE(me->Names->empty());
    EXPECT_TRUE(me->Online->empty());
    // Its tunnel was closed for good.
    CO_ASSERT(co_await eventually([&] { return t->ws->ended; }));
    // The close arrives on the tunnel's own connection, apart from the DELETE answer, so the code
    // is read only after the wait above has seen the end.
    EXPECT_EQ(t->ws->closeCode, 4002);
    site->stop();
  });
}

TEST_F(DevServerApi, UnknownPathsAndMalformedRequests) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    // Each request is properly signed, so the 404 comes from the routing. A known path with the
    // wrong method, such as POST on the account record, is also 404 and not 405.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"},
             {"GET", "/api/v1/nope"},
             {"POST", "/api/v1/me"},
             {"GET", "/api/v1/login"},
             {"GET", "/api/v1/names/x"},
             {"DELETE", "/api/v1/names/a/b"},
             {"GET", "/api/v2/me"}}) {
      auto r = co_await signedRequest(api(), *d, method, target);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->status, 404) << method << " " << target;
      EXPECT_EQ(apiError(*r).Code, "not_found") << method << " " << target;
    }
    // These are written as raw bytes so that they can break the protocol. The 413 case declares
    // 99999 bytes and sends none, so the server has to answer from the declared length without
    // waiting for the body. A plain GET on /connect gets 426 because it asks for no upgrade. The
    // "%zz" request has no Authorization header either, yet gets 400 and not 401: a malformed
    // target is refused before the signature is looked at.
    struct Raw {
      std::string bytes;
      int status;
    } raws[] = {
        {"HELLO\r\n\r\n", 400},
        {"GET /api/v1/me HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400},
        {"GET /api/v1/me HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
        {"GET /api/v1/me HTTP/1.1\r\nHost: x\r\n" + manyFields(3000) + "\r\n", 431},
        {"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\n\r\n", 413},
        {"GET /connect HTTP/1.1\r\nHost: x\r\n\r\n", 426},
        {"GET /api/v1/me%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
    };
    for (const auto& c : raws) {
      auto out = co_await rawExchange(api(), c.bytes);
      EXPECT_EQ(statusOf(out), c.status) << c.bytes.substr(0, 60) << "\n-> " << out.substr(0, 200);
    }
    // None of it harmed the server.
    auto me = co_await getMe(api(), *d);
    CO_ASSERT_OK(me);
  });
}

TEST_F(DevServerApi, KeepAliveServesSeveralRequests) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    // The same signed read goes out twice on one connection, which works because repeated reads
    // are not treated as replays.
    auto one = "GET /api/v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: " +
               authorization(*d, "GET", "/api/v1/me", nowSeconds(), "") + "\r\n\r\n";
    auto last = "GET /api/v1/nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // All three requests are handed over as one string, so the server must keep the bytes that
    // follow one request and read them as the next. The last one asks for the connection to be
    // closed.
    auto out = co_await rawExchange(api(), one + one + last);
    std::size_t answers = 0;
    // Counts status lines; stepping p past each match keeps the search from finding the same one
    // again. The statuses themselves are not checked.
    for (std::size_t p = 0; (p = out.find("HTTP/1.1 ", p)) != std::string::npos; ++p) ++answers;
    EXPECT_EQ(answers, 3u) << out;
  });
}

TEST_F(DevServerApi, FaultSwitchAnswersApiCalls) {
  // The fault is tied to one path and one use: the login passes, the first account request gets
  // the 503 and the second is answered normally.
  server->addAPIFault({503, R"({"code":"unavailable","error":"down for a test"})", "application/json",
                       "/api/v1/me", 1});
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");  // another path: not affected
    CO_ASSERT_OK(d);
    auto r = co_await signedRequest(api(), *d, "GET", "/api/v1/me");
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(apiError(*r).Code, "unavailable");
    auto after = co_await signedRequest(api(), *d, "GET", "/api/v1/me");
    CO_ASSERT_OK(after);
    EXPECT_EQ(after->status, 200);
  });
}

TEST_F(DevServerApi, AdminEndpointNeedsTheToken) {
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    auto fault = R"({"status":500,"body":"<html>proxy</html>","content_type":"text/html","times":1})";
    // The last entry is the right token without the "Bearer " prefix, which must be refused like a
    // wrong one.
    for (const auto& auth : std::vector<std::string>{"", "Bearer wrong", server->adminToken()}) {
      Headers h;
      if (!auth.empty()) h.emplace_back("Authorization", auth);
      auto r = co_await request(api(), "POST", "/admin/faults/api", fault, h);
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->status, 401);
    }
    Headers admin = authHeader("Bearer " + server->adminToken());
    auto bad = co_await request(api(), "POST", "/admin/faults/connect", R"({"kind":"explode"})", admin);
    CO_ASSERT_OK(bad);
    EXPECT_EQ(bad->status, 400);
    // Unlike the fault set in the test above, this one names no path, so the next API call takes
    // it. The bare HTML body and its content type must arrive unchanged, as they would from a
    // proxy that knows nothing of the API's JSON.
    auto ok = co_await request(api(), "POST", "/admin/faults/api", fault, admin);
    CO_ASSERT_OK(ok);
    EXPECT_EQ(ok->status, 204);
    auto hit = co_await signedRequest(api(), *d, "GET", "/api/v1/me");
    CO_ASSERT_OK(hit);
    EXPECT_EQ(hit->status, 500);
    EXPECT_EQ(hit->body, "<html>proxy</html>");
    EXPECT_EQ(hit->contentType, "text/html");

    auto usage = co_await request(api(), "POST", "/admin/usage", R"({"email":"alice@example.com","bytes":1234})",
                                  admin);
    CO_ASSERT_OK(usage);
    EXPECT_EQ(usage->status, 204);
    // The fault was good for one use and is spent, so this request reaches the real handler and
    // shows the usage just set.
    auto me = co_await getMe(api(), *d);
    CO_ASSERT_OK(me);
    EXPECT_EQ(me->UsageToday, 1234);

    auto state = co_await request(api(), "GET", "/admin/state", {}, admin);
    CO_ASSERT_OK(state);
    EXPECT_NE(state->body.find(d->id), std::string::npos);
  });
}

TEST_F(DevServerApi, LogLinesCarryNoSecrets) {
  std::string auth;
  runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(d);
    // The header is built by hand and kept, so that its exact signature can be searched for in the
    // log.
    auth = authorization(*d, "GET", "/api/v1/me", nowSeconds(), "");
    auto r = co_await request(api(), "GET", "/api/v1/me", {}, authHeader(auth));
    CO_ASSERT_OK(r);
    auto c = std::make_shared<WsClient>();
    CO_ASSERT(!co_await c->connect(api()));
    auto h = co_await handshake(*c, *d, "secret-check");
    CO_ASSERT_OK(h);
    CO_ASSERT(h->reply.OK);
    auto text = log->text();
    // Finding the request's own line first proves that the log was written; without it the three
    // searches for secrets below would pass on an empty log. They look for the signature, the
    // login token's prefix and the handshake nonce.
    EXPECT_NE(text.find("api method=GET path=/api/v1/me status=200"), std::string::npos) << text;
    EXPECT_EQ(text.find(auth.substr(auth.find("sig=") + 4)), std::string::npos);
    EXPECT_EQ(text.find("dev:"), std::string::npos);
    EXPECT_EQ(text.find(crypto::base64(h->nonce)), std::string::npos);
  });
}

// Gives the server a state file in a folder named after the process id, so test processes running
// side by side do not share one. The options are copied to opts because a test needs the file's
// path and may start a second server with it. The folder is removed after the base class's
// teardown, since the fixture's server keeps its file there.
class DevServerStateFile : public ServerTest {
 protected:
  void configure(Options& o) override {
    dir = std::filesystem::temp_directory_path() / ("pb-devserver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    o.stateFile = (dir / "state.json").string();
    opts = o;
  }
  void TearDown() override {
    ServerTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Options opts;
};

TEST_F(DevServerStateFile, StateSurvivesARestart) {
  // Declared outside the coroutines because the same ids and keys must sign requests to both the
  // first and the second server.
  Dev alice, desk;
  runAsync([&]() -> asio::awaitable<void> {
    auto a = co_await login(api(), "alice@example.com");
    auto b = co_await login(api(), "alice@example.com", "desk");
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    alice = *a;
    desk = *b;
    auto site = std::make_shared<LocalSite>("x");
    co_await site->start();
    auto t = co_await openTunnel(api(), alice, "kept", site->addr());
    CO_ASSERT_OK(t);
    auto r = co_await signedRequest(api(), alice, "DELETE", "/api/v1/devices/" + desk.id);
    CO_ASSERT_OK(r);
    site->stop();
  });
  // The server is stopped before the file is read, so what is checked is the state it leaves
  // behind.
  stopServer();
  auto text = platform::readFile(opts.stateFile);
  ASSERT_TRUE(text) << text.error().text();
  // The mask keeps only the permission bits, which must be exactly read and write for the owner
  // (0600): the file holds account data.
  EXPECT_EQ(std::filesystem::status(opts.stateFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Port 0 lets the system choose a free port, so the restart does not depend on the old one being
  // available again.
  opts.listen = "127.0.0.1:0";
  startServer(opts);
  runAsync([&]() -> asio::awaitable<void> {
    auto me = co_await getMe(api(), alice);
    CO_ASSERT_OK(me);
    EXPECT_EQ(*me->Names, std::vector<std::string>{"kept"});
    EXPECT_EQ(me->Devices->size(), 1u);
    auto gone = co_await signedRequest(api(), desk, "GET", "/api/v1/me");
    CO_ASSERT_OK(gone);
    // The revocation is saved too. Had the device merely been dropped from the file, the answer
    // would be auth_failed, as for an unknown device.
    EXPECT_EQ(apiError(*gone).Code, "device_revoked");
  });
}

// Points the state file into a folder that does not exist, so the first write fails. The base
// configure has to run first because it sets dir, and opts is copied again because the base saved
// it with the old path.
class DevServerStateRetry : public DevServerStateFile {
 protected:
  void configure(Options& o) override {
    DevServerStateFile::configure(o);
    o.stateFile = (dir / "later" / "state.json").string();  // its folder comes later
    opts = o;
  }
};

TEST_F(DevServerStateRetry, AFailedWriteIsTriedAgain) {
  runAsync([&]() -> asio::awaitable<void> {
    auto a = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(a);
    // The folder is created only once a failed write has been logged; otherwise the first write
    // might succeed and no retry would be tested.
    CO_ASSERT(co_await eventually([&] { return log->text().find("state error=") != std::string::npos; }));
    std::filesystem::create_directories(dir / "later");
    // No further change comes: the write is tried again by itself.
    CO_ASSERT(co_await eventually([&] { return std::filesystem::exists(opts.stateFile); }));
    auto text = platform::readFile(opts.stateFile);
    CO_ASSERT_OK(text);
    EXPECT_NE(text->find("alice@example.com"), std::string::npos);
  });
}

TEST(ListenerCaps, TheDescriptorLimitIsSharedAndOneAddressGetsAQuarter) {
  // The automatic rows fit one sum: 200 less 64 leaves 136, of which a quarter (34) goes to the
  // control listener and the rest (102) to the public one. One address gets a quarter of each: 8
  // and 25. A limit of 100 would leave 36, but the totals stop at 16 and 48, and the control share
  // per address at 8, not 4. A limit of 0 gives 4096 and 12288. An explicit maxConnections applies
  // to each listener in full, and maxPerAddress replaces the quarter.
  struct Case {
    std::size_t limit, maxConnections, maxPerAddress;
    ListenerCaps control, pub;
  } cases[] = {
      {200, 0, 0, {34, 8}, {102, 25}},
      {1048576, 0, 0, {262128, 65532}, {786384, 196596}},
      {0, 0, 0, {4096, 1024}, {12288, 3072}},
      {100, 0, 0, {16, 8}, {48, 12}},
      {200, 40, 0, {40, 10}, {40, 10}},
      {200, 40, 5, {40, 5}, {40, 5}},
  };
  for (const auto& c : cases) {
    Options o;
    o.maxConnections = c.maxConnections;
    o.maxPerAddress = c.maxPerAddress;
    auto [control, pub] = listenerCaps(o, c.limit);
    EXPECT_EQ(control.total, c.control.total) << c.limit;
    EXPECT_EQ(control.perAddress, c.control.perAddress) << c.limit;
    EXPECT_EQ(pub.total, c.pub.total) << c.limit;
    EXPECT_EQ(pub.perAddress, c.pub.perAddress) << c.limit;
  }
}

// One host commonly holds a whole IPv6 /64: the per-address cap counts it once.
TEST(DevServerCaps, AnIPv6AddressCountsByItsSlash64) {
  using asio::ip::make_address;
  // An IPv6 peer keeps its first 64 bits and the rest becomes zero, so "::1" turns into "::". An
  // IPv4 address written in mapped IPv6 form is reduced to plain IPv4 and shares its count with
  // the same host connecting directly.
  struct Case {
    const char *peer, *key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  // Both sides are parsed, so the comparison does not depend on how an address is spelled.
  for (const auto& c : cases) EXPECT_EQ(detail::addressKey(make_address(c.peer)), make_address(c.key)) << c.peer;
}

// Sets a cap low enough to be flooded from a test. It applies to the control and public listeners
// separately, as the caps table above shows.
class DevServerFlood : public DevServerStateFile {
 protected:
  void configure(Options& o) override {
    DevServerStateFile::configure(o);
    o.maxConnections = 40;  // 10 from one address
    opts = o;
  }
};

// One host holds more connections than either listener takes: the rest of
// the world still signs in, the state file is written, a tunnel connects
// and its visitors are served.
TEST_F(DevServerFlood, OneFloodingAddressLeavesRoomForOthers) {
  runAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Holds the sockets until the coroutine ends; if they were closed earlier, their places would
    // be free again and the test would prove nothing.
    std::vector<std::unique_ptr<tcp::socket>> flood;
    for (std::uint16_t port : {api(), pub()}) {
      for (int i = 0; i < 45; ++i) {
        auto s = std::make_unique<tcp::socket>(ex, tcp::v4());
        s->bind({asio::ip::make_address("127.0.0.2"), 0});
        auto [ec] = co_await s->async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
        // A connection over the cap still connects, since the server turns it away only after
        // accepting it. Refusals are therefore counted in the log.
        CO_ASSERT(!ec);
        flood.push_back(std::move(s));
      }
    }
    CO_ASSERT(co_await eventually([&] {
      auto text = log->text();
      std::size_t refused = 0;
      for (std::size_t at = 0; (at = text.find("one address", at)) != std::string::npos; ++at) ++refused;
      // 45 connections per listener with 10 allowed leaves 35 refused, so 70 for the two.
      return refused >= 70;
    }));

    auto alice = co_await login(api(), "alice@example.com");
    CO_ASSERT_OK(alice);
    // Writing the file needs a descriptor as well, so this shows that the flood has not used them
    // up.
    CO_ASSERT(co_await eventually([&] {
      auto text = platform::readFile(opts.stateFile);
      return text && text->find("alice@example.com") != std::string::npos;
    }));
    auto site = std::make_shared<LocalSite>("S");
    co_await site->start();
    auto t = co_await openTunnel(api(), *alice, "busy", site->addr());
    CO_ASSERT_OK(t);
    auto out = co_await rawExchange(pub(), get("busy.localhost", "/x", "Connection: close\r\n"));
    EXPECT_EQ(statusOf(out), 200) << out.substr(0, 120);
    site->stop();
  });
}

TEST(DevServerStart, RefusesABrokenStateFile) {
  auto path = std::filesystem::temp_directory_path() / ("pb-devserver-bad-" + std::to_string(::getpid()));
  { std::ofstream(path) << "{ not json"; }
  asio::io_context ioc;
  Options o;
  o.listen = o.publicAddr = "127.0.0.1:0";
  o.stateFile = path.string();
  DevServer s(ioc, o);
  // The io_context is not run here, so a bad state file or address has to be reported by start
  // itself.
  auto e = s.start();
  EXPECT_TRUE(e);
  // The message must name the file, so that whoever starts the server knows which one to look at.
  EXPECT_NE(e.text().find(path.string()), std::string::npos) << e.text();
  std::filesystem::remove(path);
  // One address without a port, one port above 65535 and one octet above 255. No state file is
  // set, so the listen address is the only thing wrong.
  for (std::string bad : {"nonsense", "127.0.0.1:99999", "300.1.1.1:80"}) {
    Options b;
    b.listen = bad;
    b.publicAddr = "127.0.0.1:0";
    DevServer s2(ioc, b);
    EXPECT_TRUE(s2.start()) << bad;
  }
}

}  // namespace
}  // namespace pellowbank::devserver::test
