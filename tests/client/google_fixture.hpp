// A sign-in driven end to end: the settings point at loopback, and the
// "browser" follows a script of addresses built from the authorization query.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/loopback.hpp"
#include "client/google.hpp"

namespace pellowbank::client {

using Query = std::vector<std::pair<std::string, std::string>>;  // raw names and values, in order

inline std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

inline Query splitQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    out.emplace_back(std::string(part.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1)));
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

inline std::string get(const Query& q, const std::string& name) {
  for (const auto& [k, v] : q)
    if (k == name) return formDecode(v);
  return {};
}

class GoogleSignInTest : public ::testing::Test {
 public:
  void SetUp() override {
    GoogleSettings s;
    s.GoogleClientID = "1234-test.apps.example";
    s.GoogleClientSecret = "TEST-secret value";
    s.AuthEndpoint = "https://auth.invalid/o/oauth2/auth";  // only handed to the fake browser
    s.TokenEndpoint = "http://127.0.0.1:1/token";
    s.SignInLimit = std::chrono::seconds(15);
    saved_ = setGoogleSettingsForTesting(s);
  }
  void TearDown() override { setGoogleSettingsForTesting(saved_); }

  void configure(const std::function<void(GoogleSettings&)>& change) {
    auto s = googleSettings();
    change(s);
    setGoogleSettingsForTesting(s);
  }

  // What the browser saw and did.
  std::string authURL;
  Query query;
  std::vector<testing::Fetched> pages;
  int opened = 0;

  std::string redirectURI() const { return get(query, "redirect_uri"); }
  unsigned short port() const {
    auto r = redirectURI();
    auto colon = r.rfind(':');
    return static_cast<unsigned short>(std::stoi(r.substr(colon + 1, r.find('/', colon) - colon - 1)));
  }

  // The browser: records the authorization address, then fetches each
  // address that `script` builds from its query.
  OpenBrowser browser(std::function<std::vector<std::string>(const GoogleSignInTest&)> script) {
    return [this, script](std::string url) -> boost::asio::awaitable<Error> {
      ++opened;
      authURL = url;
      auto qm = url.find('?');
      query = splitQuery(qm == std::string::npos ? "" : std::string_view(url).substr(qm + 1));
      for (const auto& u : script(*this)) pages.push_back(co_await testing::browserGet(u));
      co_return Error();
    };
  }

  // "<redirect>?state=<the right state>" plus `rest`.
  std::string callback(const std::string& rest) const {
    return redirectURI() + "?state=" + get(query, "state") + rest;
  }

  Result<std::string> signIn(OpenBrowser b, Context ctx = Context::Background()) {
    auto r = testing::runFor(ioc, GoogleSignIn(ctx, std::move(b)));
    if (!r) return Error::New("test: sign-in did not finish");
    return std::move(*r);
  }

  bool stillListening() {
    auto r = testing::runFor(ioc, testing::listening(port()));
    return r && *r;
  }

  boost::asio::io_context ioc;

 private:
  GoogleSettings saved_;
};

}  // namespace pellowbank::client
