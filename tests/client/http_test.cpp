// Signed requests and account operations against a loopback server that
// keeps the exact request bytes and checks every signature on its own.
#include <regex>

#include <gtest/gtest.h>

#include "base/await.hpp"
#include "client/account.hpp"
#include "client/api.hpp"
#include "client/loopback.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"
#include "support/temp_home.hpp"

namespace pellowbank::client {
namespace {

using testing::FakeServer;
using testing::Recorded;
using testing::Reply;

// The signed bytes, rebuilt here from what arrived on the wire.
std::string canonical(const Recorded& r, const std::string& ts) {
  // The parts are separated by zero bytes and end with the raw 32-byte hash of the body. For GET
  // /api/v1/me with a ten-digit time that is 17+1+3+1+10+1+10+1+32 = 76 bytes. An empty body is
  // hashed too, so the length of the tail does not change.
  std::string m = "pellowbank-api-v1";
  // Appended as a char on purpose: the string literal "\0" would count as empty and add no
  // separator.
  m += '\0';
  m += r.method;
  m += '\0';
  m += r.target;
  m += '\0';
  m += ts;
  m += '\0';
  auto d = crypto::sha256(crypto::asBytes(r.body));
  m.append(d.begin(), d.end());
  return m;
}

// Fixture in which the test picks the answer through `next` and the server checks each signed
// request on arrival. Client, server and timers share one io_context on the test thread, so the
// recorded requests need no lock.
class AccountHTTP : public pellowbank::testing::TempHome {
 public:
  void SetUp() override {
    TempHome::SetUp();
    // The handler keeps a pointer to the fixture, and it reads `next` and publicKey at the time of
    // each request, so both may be changed between requests.
    server = FakeServer::start(ioc, [this](const Recorded& r) { return answer(r); });
  }
  void TearDown() override {
    server->stop();
    TempHome::TearDown();
  }

  // A saved identity of device "dev-1" at `address`.
  IdentityPtr identity(const std::string& address) {
    auto key = newIdentityKey();
    EXPECT_TRUE(key) << key.error().text();
    // Each call replaces the key that answer() verifies against, so only the identity made last
    // can sign successfully. A test that needs several has to use each one before making the next.
    publicKey = key->publicKey;
    auto id = std::make_shared<const Identity>(address, "dev-1", "a@b.test", key->sealedSeed,
                                               std::move(key->privateKey));
    // An Error is true when something failed, so EXPECT_FALSE here means that the save succeeded.
    EXPECT_FALSE(id->Save());
    return id;
  }

  // Throws when the coroutine did not finish, so the test ends there instead of reading an empty
  // result.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto r = pellowbank::testing::runFor(ioc, std::move(aw));
    if (!r) throw std::runtime_error("did not finish");
    return std::move(*r);
  }

  // Checks that exactly one request arrived and returns a reference into server->requests. The
  // reference is good only until that list is cleared or grows. With a wrong count the last
  // request is still returned, so the remaining checks can show what it was.
  const Recorded& only() {
    EXPECT_EQ(server->requests.size(), 1u);
    if (server->requests.empty()) throw std::runtime_error("no request");
    return server->requests.back();
  }

  // Requests without an Authorization header, such as a login, get `next` unchecked. With one, the
  // signature is verified over the bytes that arrived, and a mismatch both fails the test and
  // answers 401.
  Reply answer(const Recorded& r) {
    if (auto auth = r.header("Authorization")) {
      std::smatch m;
      // A 64-byte signature is 512 bits, which at 6 bits per character takes 86 base64url
      // characters without padding.
      static const std::regex form("Pellowbank device=([^,]*),ts=(-?[0-9]+),sig=([A-Za-z0-9_-]{86})");
      auto sig = std::regex_match(*auth, m, form) ? crypto::base64urlDecode(m[3].str()) : Error::New("malformed");
      // The order matters: when the header has the wrong form, sig holds an error, and the first
      // test keeps the match groups and *sig from being used.
      if (!sig || m[1].str() != "dev-1" || !crypto::verify(publicKey, crypto::asBytes(canonical(r, m[2].str())), *sig)) {
        ADD_FAILURE() << "signature does not verify for " << r.method << " " << r.target << ": " << *auth;
        return {401, "application/json", R"({"code":"bad_signature"})"};
      }
      auto ts = std::stoll(m[2].str());
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
      // The signed time has to be in whole seconds and near the present; five seconds leave room
      // for a slow run.
      EXPECT_LE(std::llabs(now - ts), 5) << "ts " << ts;
    }
    return next;
  }

  boost::asio::io_context ioc;
  std::shared_ptr<FakeServer> server;
  crypto::Bytes publicKey;
  // The default is a successful empty object, enough for calls whose result is not examined. Tests
  // replace all or part of it before they run an operation.
  Reply next{200, "application/json", "{}"};
};

TEST_F(AccountHTTP, SignedRequestSendsOnlyItsOwnHeaders) {
  next.body = R"({"email":"a@b.test","domain":"pb.example","names":["shop"],"max_names":3})";
  auto me = run(Me(Context::Background(), identity(server->base())));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->Domain, "pb.example");
  EXPECT_FALSE(me->Devices.has_value());  // absent: no list, and no error

  const auto& r = only();
  EXPECT_EQ(r.raw.rfind("GET /api/v1/me HTTP/1.1\r\n", 0), 0u) << r.raw;
  EXPECT_TRUE(r.body.empty());
  // These are headers an HTTP library may add by itself. header() ignores letter case, so another
  // spelling would be caught too.
  for (const char* absent : {"Content-Type", "User-Agent", "Accept", "Cookie", "Accept-Encoding"})
    EXPECT_FALSE(r.header(absent)) << absent << " in\n" << r.raw;
  EXPECT_TRUE(r.header("Authorization"));
}

// Queries and path segments escape differently: a space becomes + in the query but %20 in a
// segment, where : and @ stay bare while / ? and ; are escaped. answer() verifies over the target
// as received, so signing one spelling and sending another would fail as well.
TEST_F(AccountHTTP, EscapedTargetsAreSignedExactlyAsSent) {
  struct Case {
    const char* what;
    // CheckName yields a Result, so its cases wrap it and pass on just the error, which is empty
    // on success. The other operations yield an Error already.
    std::function<boost::asio::awaitable<Error>(IdentityPtr)> op;
    std::string method, target;
  } cases[] = {
      {"name with a space",
       [](IdentityPtr id) -> boost::asio::awaitable<Error> {
         co_return (co_await CheckName(Context::Background(), id, "a b")).error();
       },
       "GET", "/api/v1/names/check?name=a+b"},
      {"non-ASCII name",
       [](IdentityPtr id) -> boost::asio::awaitable<Error> {
         co_return (co_await CheckName(Context::Background(), id, "do\xca\xbbkon")).error();
       },
       "GET", "/api/v1/names/check?name=do%CA%BBkon"},
      {"slash, colon and at sign in a segment",
       [](IdentityPtr id) { return ReleaseName(Context::Background(), id, "a/b:c@d"); }, "DELETE",
       "/api/v1/names/a%2Fb:c@d"},
      {"device id", [](IdentityPtr id) { return RevokeDevice(Context::Background(), id, "x y?;z"); }, "DELETE",
       "/api/v1/devices/x%20y%3F%3Bz"},
  };
  auto id = identity(server->base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // only() insists on a single request, so those of the previous case have to go first.
    server->requests.clear();
    EXPECT_FALSE(run(c.op(id)));
    const auto& r = only();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
  }
}

// Slashes at the end of the address are dropped before the API path is added, and a path of its
// own is kept: "/base/" becomes "/base/api/v1/me".
TEST_F(AccountHTTP, ServerAddressWithSlashesOrAPathOfItsOwn) {
  for (auto [suffix, target] : {std::pair{"//", "/api/v1/me"}, std::pair{"/base/", "/base/api/v1/me"}}) {
    server->requests.clear();
    auto me = run(Me(Context::Background(), identity(server->base() + suffix)));
    ASSERT_TRUE(me) << me.error().text();
    EXPECT_EQ(only().target, target);
  }
}

// One operation is run against three kinds of outcome: a refusal carrying an APIError, a success
// that cannot be decoded, and a success that can. An entry with a refusal is checked as the first
// kind, one with a decodeError as the second, the rest as the third.
TEST_F(AccountHTTP, Answers) {
  // 2 << 20 is 2097152 characters, which puts the body past the cap. A refusal cut short this way
  // loses even the code at its start and falls back to "internal"; a success cut short becomes a
  // decoding error.
  const std::string big(2 << 20, 'a');
  struct Case {
    const char* what;
    Reply reply;
    std::optional<APIError> refusal;  // else success when decodeError is empty
    std::string decodeError;          // prefix of the decoder's error
  } cases[] = {
      {"proxy page", {502, "text/html", "<html><body>Bad Gateway</body></html>"}, APIError{502, "internal", "server answered 502"}, ""},
      {"error without code", {400, "application/json", R"({"error":"too short"})"}, APIError{400, "internal", "server answered 400"}, ""},
      {"code only", {409, "application/json", R"({"code":"name_taken"})"}, APIError{409, "name_taken", ""}, ""},
      {"code and text", {403, "application/json", R"({"code":"quota","error":"used up"})"}, APIError{403, "quota", "used up"}, ""},
      {"refusal beyond the cap", {400, "application/json", R"({"code":"x","error":")" + big + "\"}"},
       APIError{400, "internal", "server answered 400"}, ""},
      {"empty success", {200, "application/json", ""}, std::nullopt, ""},
      {"success not JSON", {200, "text/html", "<html>hello</html>"}, std::nullopt, "json: "},
      {"success beyond the cap", {200, "application/json", R"({"name":")" + big + "\"}"}, std::nullopt, "json: "},
  };
  auto id = identity(server->base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    next = c.reply;
    auto check = run(CheckName(Context::Background(), id, "shop"));
    if (c.refusal) {
      ASSERT_FALSE(check);
      const auto* api = check.error().find<APIError>();
      ASSERT_NE(api, nullptr) << check.error().text();
      EXPECT_EQ(api->Status, c.refusal->Status);
      EXPECT_EQ(api->Code, c.refusal->Code);
      // The error's text is exactly the server's message, and empty when only a code came. Without
      // a code the server's own wording is dropped: {"error":"too short"} reads "server answered
      // 400".
      EXPECT_EQ(check.error().text(), c.refusal->Message);
    } else if (!c.decodeError.empty()) {
      ASSERT_FALSE(check);
      // A 200 that cannot be decoded is not a refusal, so callers looking for an APIError must not
      // find one.
      EXPECT_EQ(check.error().find<APIError>(), nullptr);
      EXPECT_EQ(check.error().text().rfind(c.decodeError, 0), 0u) << check.error().text();
    } else {
      ASSERT_TRUE(check) << check.error().text();
      // An empty body counts as success and leaves the fields at their defaults, so the name is
      // not reported as available.
      EXPECT_EQ(check->Name, "");
      EXPECT_FALSE(check->Available);
    }
  }
}

// Stands in for the host name lookup so that the test can make it fail.
Result<std::string> noHostName() { return Error::New("no host name"); }

TEST_F(AccountHTTP, LoginRegistersSealsAndSaves) {
  next.body = R"({"device_id":"dev-new","email":"me@pb.test"})";
  auto host = platform::hostName();
  // The second round logs in over the identity saved by the first, so saving must also work when a
  // file is already there.
  for (bool hostKnown : {true, false}) {
    SCOPED_TRACE(hostKnown ? "host name read" : "host name unreadable");
    server->requests.clear();
    auto previous = setHostNameForTesting(hostKnown ? nullptr : &noHostName);
    auto id = run(Login(Context::Background(), server->base() + "/", "google-id-token"));
    // Put back before the first assertion, since a failed ASSERT returns from the test and would
    // leave the replacement in place for later ones.
    setHostNameForTesting(previous);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ((*id)->Server, server->base() + "/");  // kept as given
    EXPECT_EQ((*id)->DeviceID, "dev-new");
    EXPECT_EQ((*id)->Email, "me@pb.test");

    const auto& r = only();
    EXPECT_EQ(r.raw.rfind("POST /api/v1/login HTTP/1.1\r\n", 0), 0u) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // No device exists yet to sign for, so answer() verifies nothing here and the body is
    // inspected below instead.
    EXPECT_FALSE(r.header("Authorization"));
    protocol::LoginRequest sent;
    ASSERT_FALSE(json::unmarshal(r.body, sent)) << r.body;
    EXPECT_EQ(sent.IDToken, "google-id-token");
    // An unreadable host name does not stop the login; the device is registered with an empty
    // name.
    EXPECT_EQ(sent.DeviceName, hostKnown && host ? *host : "");
    const auto& priv = (*id)->privateKeyForTesting();
    ASSERT_EQ(priv.size(), 64u);
    // The 64-byte private key is the 32-byte seed followed by the 32-byte public key, so its
    // second half must equal the key that was sent.
    EXPECT_EQ(sent.PublicKey, crypto::Bytes(priv.data() + 32, priv.data() + 64));

    auto seed = secret::Unprotect((*id)->Key);  // the seed is sealed, not stored
    ASSERT_TRUE(seed);
    EXPECT_TRUE(std::equal(seed->data(), seed->data() + 32, priv.data()));
    // Read back from disk to show that the saved file alone is enough to restore the same server
    // and key.
    auto loaded = LoadIdentity();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ((*loaded)->Server, server->base() + "/");
    EXPECT_EQ((*loaded)->privateKeyForTesting(), priv);
  }
}

TEST_F(AccountHTTP, LoginRefusedSavesNothing) {
  next = {403, "application/json", R"({"code":"invalid_token","error":"token expired"})"};
  auto id = run(Login(Context::Background(), server->base(), "old-token"));
  ASSERT_FALSE(id);
  ASSERT_NE(id.error().find<APIError>(), nullptr);
  EXPECT_EQ(id.error().find<APIError>()->Code, "invalid_token");
  // The refusal has to come before anything is written; a saved file would load here or give a
  // different error.
  EXPECT_EQ(LoadIdentity().error(), ErrNotLoggedIn);
}

TEST_F(AccountHTTP, LoginThatCannotSaveSaysSo) {
  next.body = R"({"device_id":"dev-new","email":"me@pb.test"})";
  // A plain file used as the configuration folder makes it impossible to create anything beneath
  // it, so the login fails only at the save, after the server has answered.
  platform::atomicWriteFile(root + "/not-a-folder", "x", 0600);
  setenv("XDG_CONFIG_HOME", (root + "/not-a-folder").c_str(), 1);
  auto id = run(Login(Context::Background(), server->base(), "kTuple"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text().rfind("save login: ", 0), 0u) << id.error().text();
  EXPECT_EQ(server->requests.size(), 1u);  // registered at the server all the same
}

TEST_F(AccountHTTP, LogoutRevokesAndDeletes) {
  // identity() has already saved the file, so the check at the end proves a deletion and not
  // merely that there was none.
  auto id = identity(server->base());
  next = {204, "application/json", ""};
  EXPECT_FALSE(run(Logout(Context::Background(), id)));
  EXPECT_EQ(only().method, "DELETE");
  EXPECT_EQ(only().target, "/api/v1/devices/dev-1");
  EXPECT_EQ(LoadIdentity().error(), ErrNotLoggedIn);
}

TEST_F(AccountHTTP, LogoutWithServerUnreachableStillDeletes) {
  // Port 0 lets the system choose a free port. Closing the acceptor again leaves an address where
  // a connection is refused at once, unless another process takes the port in between.
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto closedPort = probe.local_endpoint().port();
  probe.close();
  auto address = "http://127.0.0.1:" + std::to_string(closedPort);
  auto e = run(Logout(Context::Background(), identity(address)));
  // Both results count: the caller learns that the device was not revoked at the server, and the
  // local login is gone regardless.
  ASSERT_TRUE(e);
  const auto* req = e.find<transport::RequestError>();
  ASSERT_NE(req, nullptr) << e.text();
  EXPECT_EQ(req->url, address + "/api/v1/devices/dev-1");
  EXPECT_EQ(LoadIdentity().error(), ErrNotLoggedIn);
}

TEST_F(AccountHTTP, CancelledContextEndsAHangingRequest) {
  // Accepts and never answers.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  // Holds the accepted connection open. If it were closed, the request would end with a connection
  // error and not through the cancellation.
  boost::asio::ip::tcp::socket held(ioc);
  silent.async_accept(held, [](boost::system::error_code) {});
  auto id = identity("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  auto ctx = Context::Background().child();
  boost::asio::steady_timer t(ioc, std::chrono::milliseconds(100));
  // The timer runs on the same io_context that run() drives, so it fires while the request is
  // waiting. The copy of ctx it captures cancels the one handed to Me().
  t.async_wait([ctx](boost::system::error_code) { ctx.cancel(); });
  auto start = std::chrono::steady_clock::now();
  auto me = run(Me(ctx, id));
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().is(ErrCanceled)) << me.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pellowbank::client
