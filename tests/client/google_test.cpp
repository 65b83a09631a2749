// The sign-in's browser step against its real loopback server: outcomes that
// end before any token exchange.
#include <regex>
#include <thread>

#include "client/google_fixture.hpp"

namespace pellowbank::client {
namespace {

using Script = std::function<std::vector<std::string>(const GoogleSignInTest&)>;

// The error must equal the constant itself, with no wrapping text around it, and `opened` staying
// 0 shows that the check comes before the browser step.
TEST_F(GoogleSignInTest, EmptyClientIDIsExactlyNotConfiguredAndOpensNothing) {
  configure([](GoogleSettings& s) { s.GoogleClientID.clear(); });
  auto r = signIn(browser([](const auto&) { return std::vector<std::string>{}; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrGoogleNotConfigured);
  EXPECT_EQ(r.error().text(), "Google sign-in is not configured in this build");
  EXPECT_EQ(opened, 0);
}

TEST_F(GoogleSignInTest, AuthorizationQueryHasEightMembersInNameOrder) {
  // The error callback only serves to end the sign-in quickly. The browser has recorded the query
  // by then, and that is what this test examines.
  auto r = signIn(browser([](const GoogleSignInTest& t) { return std::vector{t.callback("&error=access_denied")}; }));
  ASSERT_FALSE(r);
  ASSERT_EQ(authURL.rfind("https://auth.invalid/o/oauth2/auth?", 0), 0u) << authURL;
  // Query keeps the members in the order they were sent and with their escapes, so both order and
  // encoding can be checked by index below.
  std::vector<std::string> names;
  for (const auto& [k, v] : query) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "prompt",
                                             "redirect_uri", "response_type", "scope", "state"}));
  EXPECT_EQ(query[0].second, "1234-test.apps.example");
  // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character, base64url without padding
  // needs 43 characters.
  EXPECT_TRUE(std::regex_match(query[1].second, std::regex("[A-Za-z0-9_-]{43}"))) << query[1].second;
  EXPECT_EQ(query[2].second, "S256");
  EXPECT_EQ(query[3].second, "select_account");
  EXPECT_TRUE(std::regex_match(query[4].second, std::regex("http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+%2Fcallback")))
      << query[4].second;
  EXPECT_EQ(query[5].second, "code");
  // The raw form of "openid email": the space is sent as '+'.
  EXPECT_EQ(query[6].second, "openid+email");
  // 22 characters are what 16 bytes take in unpadded base64url, since 128 bits divided by 6 rounds
  // up to 22.
  EXPECT_TRUE(std::regex_match(query[7].second, std::regex("[A-Za-z0-9_-]{22}"))) << query[7].second;
}

TEST_F(GoogleSignInTest, CallbackOutcomes) {
  const std::string noMatch = "sign-in answer does not match the request";
  // `statuses` has one entry for each address the script returns, in the same order, and `outcome`
  // is the exact error text. The wrong state differs from the right one only in its last
  // character, so a check of length or prefix would not catch it. Where a callback has both an
  // error and a code, the error wins.
  struct Case {
    const char* name;
    Script script;
    std::vector<int> statuses;
    std::string outcome;
  } cases[] = {
      {"wrong state",
       [](const GoogleSignInTest& t) {
         auto s = get(t.query, "state");
         s.back() = s.back() == 'A' ? 'B' : 'A';
         return std::vector{t.redirectURI() + "?state=" + s + "&code=abc"};
       },
       {200},
       noMatch},
      {"no state", [](const GoogleSignInTest& t) { return std::vector{t.redirectURI() + "?code=abc"}; }, {200}, noMatch},
      {"error member",
       [](const GoogleSignInTest& t) { return std::vector{t.callback("&error=access_denied&code=abc")}; },
       {200},
       "Google sign-in was cancelled (access_denied)"},
      {"escaped error", [](const GoogleSignInTest& t) { return std::vector{t.callback("&error=no%2Fway+out")}; },
       {200}, "Google sign-in was cancelled (no/way out)"},
      {"other paths are 404 and keep it waiting",
       [](const GoogleSignInTest& t) {
         auto base = t.redirectURI().substr(0, t.redirectURI().size() - std::string("/callback").size());
         return std::vector{base + "/", t.redirectURI() + "/?state=" + get(t.query, "state"), base + "/callbackx",
                            t.callback("&error=late")};
       },
       {404, 404, 404, 200},
       "Google sign-in was cancelled (late)"},
      {"a second callback does not change the outcome",
       [](const GoogleSignInTest& t) { return std::vector{t.callback("&error=first"), t.callback("&code=second")}; },
       {200, 200},
       "Google sign-in was cancelled (first)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture and `pages` only grows, so it is emptied for each sign-in. The
    // recorded query needs no reset because the browser overwrites it.
    pages.clear();
    auto r = signIn(browser(c.script));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.outcome);
    // Stops on a mismatch, since the loop below uses the same index for both vectors.
    ASSERT_EQ(pages.size(), c.statuses.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto& p = pages[i];
      ASSERT_TRUE(p.ok) << i;
      EXPECT_EQ(p.status, c.statuses[i]) << i;
      if (p.status == 404) {
        EXPECT_EQ(p.body, "404 page not found\n");
        EXPECT_NE(p.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << p.head;
      } else {
        EXPECT_NE(p.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << p.head;
      }
    }
    // Every page of a failed outcome is the failure page; a later success
    // callback still gets the success page.
    EXPECT_EQ(pages.front().status == 404 ? pages.back().body : pages.front().body, kSignInFailurePage);
    // The row is found by the word "second" in its name, so renaming that row would silently skip
    // this check.
    if (std::string(c.name).find("second") != std::string::npos) {
      // The page reflects what its own callback carried, while the sign-in's result stays with the
      // first one.
      EXPECT_EQ(pages[1].body, kSignInSuccessPage);
    }
    // The port is read from the redirect address of this row's query, so it is this sign-in's
    // listener that must be gone.
    EXPECT_FALSE(stillListening());
  }
}

TEST_F(GoogleSignInTest, NoRedirectWithinTheLimitTimesOutAndClosesThePort) {
  configure([](GoogleSettings& s) { s.SignInLimit = std::chrono::milliseconds(300); });
  auto start = std::chrono::steady_clock::now();
  // The script returns no addresses, so the browser opens but nothing ever comes back to the
  // listener.
  auto r = signIn(browser([](const auto&) { return std::vector<std::string>{}; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sign-in timed out");
  // The bound is a little under the 300 ms limit to allow for timer slack. It shows that the
  // sign-in really waited and did not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_FALSE(stillListening());
}

// A cancelled context and an expired limit give the same text. The fixture's limit is 15 seconds,
// so here the cancel after 50 ms is what ends the wait.
TEST_F(GoogleSignInTest, CancelFromAnotherThreadReadsAsTimedOut) {
  auto ctx = Context::Background().child();
  std::thread canceller;
  auto open = browser([](const auto&) { return std::vector<std::string>{}; });
  auto r = signIn(
      [&](std::string url) -> boost::asio::awaitable<Error> {
        // The wrapped browser runs first because it records the query, from which stillListening
        // takes the port.
        auto e = co_await open(url);
        // Started only once the browser step is done, so the cancel normally arrives during the
        // wait for the redirect. The thread holds its own copy of `ctx`, which cancels the same
        // context.
        canceller = std::thread([ctx] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ctx.cancel();
        });
        co_return e;
      },
      ctx);
  // Joined before the assertions, which may return early: destroying a joinable thread ends the
  // process. It is not joinable if the browser step never ran.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sign-in timed out");
  EXPECT_FALSE(stillListening());
}

TEST_F(GoogleSignInTest, BrowserFailureIsWrappedAndClosesThePort) {
  auto r = signIn([this](std::string url) -> boost::asio::awaitable<Error> {
    // This opener bypasses browser(), so it fills `query` itself; without that stillListening
    // would have no port to try.
    query = splitQuery(url.substr(url.find('?') + 1));
    co_return Error::New("no default browser");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open browser: no default browser");
  // The wrapping adds only the prefix, and the opener's own error stays reachable as the cause.
  EXPECT_EQ(r.error().cause().text(), "no default browser");
  EXPECT_FALSE(stillListening());
}

TEST(SignInPages, FrameAndTexts) {
  for (auto [page, heading, paragraph] :
       {std::tuple{kSignInSuccessPage, "Kirish muvaffaqiyatli", "Bu oynani yopib, Pellowbank ilovasiga qaytishingiz mumkin."},
        std::tuple{kSignInFailurePage, "Kirish amalga oshmadi", "Pellowbank ilovasiga qayting va qayta urinib ko'ring."}}) {
    std::string p(page);
    EXPECT_EQ(p.rfind("<!DOCTYPE html>", 0), 0u);
    // Each piece is searched for separately, so their order is free apart from the doctype, which
    // must open the page. The last piece is one unbroken block, which ties the heading to its
    // paragraph and fixes the line breaks between them.
    for (std::string part :
         {std::string("<html lang=\"uz\">"), std::string("<meta charset=\"utf-8\">"),
          std::string("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
          std::string("<title>Pellowbank</title>"),
          std::string("<body style=\"font-family:system-ui,sans-serif;display:grid;place-items:center;"
                      "min-height:90vh;margin:0;background:#f6f7fb;color:#1a1d29\">"),
          "<div style=\"text-align:center;padding:2rem\">\n<h1 style=\"font-size:1.5rem\">" + std::string(heading) +
              "</h1>\n<p>" + paragraph + "</p>\n</div>"})
      EXPECT_NE(p.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace pellowbank::client
