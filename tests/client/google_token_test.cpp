// Whole sign-ins: the browser step on the real loopback server, then the code
// exchange against a fake token endpoint on loopback.

#include "client/google_fixture.hpp"
#include "client/api.hpp"
#include "crypto/crypto.hpp"
#include "transport/http.hpp"

namespace pellowbank::client {
namespace {

using testing::FakeServer;
using testing::Recorded;
using testing::Reply;

// Adds a fake token endpoint on the same io_context as the sign-in, so one runFor drives the
// browser step, the exchange and the endpoint's answer.
class GoogleTokenTest : public GoogleSignInTest {
 public:
  void SetUp() override {
    // Must come first: it saves the previous settings and installs the test ones, which configure
    // then edits.
    GoogleSignInTest::SetUp();
    // The handler reads `tokenReply` when a request arrives, so a test can change the answer
    // between sign-ins without restarting the server.
    token = FakeServer::start(ioc, [this](const Recorded&) { return tokenReply; });
    configure([this](GoogleSettings& s) { s.TokenEndpoint = token->base() + "/token"; });
  }
  void TearDown() override {
    // After the test with the unreachable endpoint this is a second stop, so stop has to tolerate
    // being repeated.
    token->stop();
    GoogleSignInTest::TearDown();
  }
  std::shared_ptr<FakeServer> token;
  Reply tokenReply{200, "application/json", R"({"access_token":"at","id_token":"the-id-token","expires_in":3599})"};
};

TEST_F(GoogleTokenTest, SuccessTradesTheCodeWithTheSameRedirectAndVerifier) {
  // The code is escaped on purpose: "4%2F0Ab+c" stands for "4/0Ab c". The sign-in must decode it
  // here and encode it again for the form, and the extra scope member must do no harm.
  auto r = signIn(browser([](const GoogleSignInTest& t) { return std::vector{t.callback("&code=4%2F0Ab+c&scope=email")}; }));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "the-id-token");

  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_NE(pages[0].head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(pages[0].body, kSignInSuccessPage);

  ASSERT_EQ(token->requests.size(), 1u);
  const auto& req = token->requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/token");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  // The body has the same name=value&name=value shape as a query, so the same splitter serves, and
  // it keeps the order and the escapes.
  auto form = splitQuery(req.body);
  std::vector<std::string> names;
  for (const auto& [k, v] : form) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "client_secret", "code", "code_verifier", "grant_type",
                                             "redirect_uri"}));
  EXPECT_EQ(get(form, "client_id"), "1234-test.apps.example");
  // Compared raw to check the encoding: the space in "TEST-secret value" goes out as '+'.
  EXPECT_EQ(form[1].second, "TEST-secret+value");
  EXPECT_EQ(get(form, "code"), "4/0Ab c");
  EXPECT_EQ(get(form, "grant_type"), "authorization_code");
  EXPECT_EQ(form[5].second, query[4].second);  // the redirect URI, as the same text
  auto verifier = get(form, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  // The challenge sent through the browser must be the hash of the verifier sent here. The hash is
  // taken over the verifier's 43 characters as text, not over bytes decoded from them.
  EXPECT_EQ(crypto::base64url(crypto::sha256(crypto::asBytes(verifier))), get(query, "code_challenge"));
  EXPECT_FALSE(stillListening());
}

TEST_F(GoogleTokenTest, FirstCallbackDecidesEvenWhenALaterOneFails) {
  // The second address has a forged state. It gets the failure page, but the code from the first
  // callback is still the one exchanged, and only once.
  auto r = signIn(browser([](const GoogleSignInTest& t) {
    return std::vector{t.callback("&code=first"), t.redirectURI() + "?state=forged&code=second"};
  }));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].body, kSignInSuccessPage);
  EXPECT_EQ(pages[1].body, kSignInFailurePage);
  ASSERT_EQ(token->requests.size(), 1u);
  EXPECT_EQ(get(splitQuery(token->requests[0].body), "code"), "first");
}

TEST_F(GoogleTokenTest, TokenAnswers) {
  // Exactly one of `token` and `error` is filled. The status does not decide: a 500 with an
  // id_token succeeds, while a 200 with an empty one is refused.
  struct Case {
    Reply reply;
    std::string token, error;  // error: exact text, or prefix when it ends in ": "
  } cases[] = {
      {{400, "application/json", R"({"error":"invalid_grant","error_description":"Bad Request"})"}, "",
       "Google refused the sign-in: invalid_grant Bad Request"},
      {{400, "application/json", "{}"}, "", "Google refused the sign-in:  "},
      {{200, "application/json", R"({"id_token":""})"}, "", "Google refused the sign-in:  "},
      {{502, "text/html", "<html><body>Bad Gateway</body></html>"}, "", "Google token answer: "},
      {{200, "application/json", ""}, "", "Google token answer: "},
      {{500, "application/json", R"({"id_token":"despite-status"})"}, "despite-status", ""},
      {{200, "application/json", R"({"id_token":"first-value"} trailing)"}, "first-value", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    tokenReply = c.reply;
    auto r = signIn(browser([](const GoogleSignInTest& t) { return std::vector{t.callback("&code=c")}; }));
    if (!c.token.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.token);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.error.size());  // the decoder's error follows
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    // `pages` is not cleared between rows, so the last entry belongs to this sign-in.
    EXPECT_EQ(pages.back().body, kSignInSuccessPage);  // the browser heard success before the exchange
  }
}

TEST_F(GoogleTokenTest, UnreachableTokenEndpointIsTheRequestError) {
  token->stop();
  // Port 0 lets the system choose a free port. The address has to be read while the acceptor is
  // open; closing it then leaves a port where nothing listens.
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto closed = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/token";
  probe.close();
  configure([&](GoogleSettings& s) { s.TokenEndpoint = closed; });
  auto r = signIn(browser([](const GoogleSignInTest& t) { return std::vector{t.callback("&code=c")}; }));
  ASSERT_FALSE(r);
  // Looks for the typed payload and its URL, because the text of a refused connection differs
  // between platforms.
  const auto* req = r.error().find<transport::RequestError>();
  ASSERT_NE(req, nullptr) << r.error().text();
  EXPECT_EQ(req->url, closed);
}

}  // namespace
}  // namespace pellowbank::client
