// What both shell backends share: the origin rule, the bridge's records, the
// event script, the hand-over record and the page's answers.
#include <gtest/gtest.h>

#include <optional>

#include <boost/json/parse.hpp>

#include "shell/embedded.hpp"
#include "shell/page.hpp"

namespace pellowbank::shell {
namespace {

TEST(PageOrigin, OnlyThePagesOwnAddressesCount) {
  struct Case {
    PageHost host;
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {PageHost::webview2, "https://app.pellowbank.invalid/", true},
      {PageHost::webview2, "https://app.pellowbank.invalid/app.js?x=1", true},
      {PageHost::webview2, "https://app.pellowbank.invalid", false},  // not yet a page address
      {PageHost::webview2, "https://app.pellowbank.invalid.example.com/", false},
      {PageHost::webview2, "https://app.pellowbank.invalid@example.com/", false},
      {PageHost::webview2, "http://app.pellowbank.invalid/", false},
      {PageHost::webview2, "pellowbank://app/", false},
      {PageHost::webkit, "pellowbank://app/", true},
      {PageHost::webkit, "pellowbank://app/index.html", true},
      {PageHost::webkit, "pellowbank://apps/", false},
      {PageHost::webkit, "https://app.pellowbank.invalid/", false},
      {PageHost::webkit, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPageAddress(c.host, c.uri), c.ours) << c.uri;
}

TEST(BridgeRecords, CallsAreReadStrictly) {
  // A missing id is read as 0 and missing args as an empty list, but a present value of the wrong
  // type refuses the call. The args are written out anew rather than copied, which is why 1e308
  // comes back as 1E308 and -0.5 as -5E-1.
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t id;
    const char* method;
    const char* args;
  };
  const Case cases[] = {
      {R"({"id":7,"method":"Login","args":["a",1,{"b":null}]})", true, 7, "Login", R"(["a",1,{"b":null}])"},
      {R"({"method":"Version","args":[]})", true, 0, "Version", "[]"},  // WebKit's replies need no id
      {R"({"method":"Version"})", true, 0, "Version", "[]"},
      {R"({"id":1})", false},
      {R"({"id":1,"method":5})", false},
      {R"({"id":1,"method":"M","args":{"0":1}})", false},
      {R"({"id":1,"method":"M","args":[1e999]})", false},  // would pass on as "Infinity"
      {R"({"id":1,"method":"M","args":[{"a":[-1e400]}]})", false},
      {R"({"id":1,"method":"M","args":[1e308,-0.5]})", true, 1, "M", "[1E308,-5E-1]"},
      {R"({"id":-1,"method":"M"})", false},
      {R"({"id":1.5,"method":"M"})", false},
      {R"({"id":"1","method":"M"})", false},
      {R"(["M"])", false},
      {R"({"method":"M")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto call = parseBridgeCall(c.text);
    // This must stop the test on a mismatch, because the lines below use either the error or the
    // value.
    ASSERT_EQ(call.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(call.error().text(), "malformed bridge call");
      // Refused rows leave out id, method and args, so the pointers are null and must not be
      // compared with strings.
      continue;
    }
    EXPECT_EQ(call->id, c.id) << c.text;
    EXPECT_EQ(call->method, c.method) << c.text;
    EXPECT_EQ(call->argsJson, c.args) << c.text;
  }
}

TEST(BridgeRecords, AnIdIsReadFromAnyObjectThatCarriesOne) {
  // The id is read even where the call itself is malformed, so that the caller can still get an
  // answer. It spans the full unsigned 64-bit range; negative, fractional and quoted numbers give
  // nothing, and so does an object inside an array.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {R"({"id":7,"method":5})", 7},       // not a call, but answerable
      {R"({"id":0})", 0},
      {R"({"id":18446744073709551615})", 18446744073709551615ull},
      {R"({"id":-1,"method":"M"})", std::nullopt},
      {R"({"id":"3"})", std::nullopt},
      {R"({"id":2.5})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":1)", std::nullopt},  // not JSON
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bridgeCallId(c.text), c.id) << c.text;
}

TEST(BridgeRecords, AnAnswerCarriesAnyTextIntact) {
  // Quotes, a closing tag, a newline and a control character must all come back unchanged once the
  // answer is parsed.
  const std::string payload = "xato: \"qo'shib\" </script>\n\x01 ok";
  for (bool ok : {true, false}) {
    auto v = boost::json::parse(bridgeAnswer(18446744073709551615ull, ok, payload)).as_object();
    // Boost.JSON stores a parsed integer as unsigned only when it is too large for int64, and
    // as_uint64 throws on the other kind. A small id here would need a different accessor.
    EXPECT_EQ(v.at("id").as_uint64(), 18446744073709551615ull);
    EXPECT_EQ(v.at("ok").as_bool(), ok);
    EXPECT_EQ(v.at("payload").as_string(), payload);
  }
}

TEST(EventScript, QuotesTheNameAndPassesTheValue) {
  // The first half of the script makes it do nothing while the page has not defined the function.
  // The value goes in as it is, so it must already be JSON.
  EXPECT_EQ(eventScript("tunnel:request", R"({"n":1})"),
            R"(window.__pellowbankEmit && window.__pellowbankEmit("tunnel:request",{"n":1});)");
  // A name can never close the script or the string it sits in.
  std::string js = eventScript("a\"</script><b>", "null");
  EXPECT_EQ(js.find("</script>"), std::string::npos) << js;
  // The quote inside the name has to come out with a backslash before it.
  EXPECT_NE(js.find(R"("a\")"), std::string::npos) << js;
}

TEST(HandOverRecord, RoundTripsAndRefusesWhatItCannotRead) {
  // The arguments include spaces, an apostrophe, a newline and an empty last entry, so the record
  // must keep their number and order as well as their text.
  HandOver h{{"C:\\Program Files\\Pellowbank\\pellowbank.exe", "--x", "bo'sh joy\n", ""}, "C:\\Users\\Ali"};
  auto back = decodeHandOver(encodeHandOver(h));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->dir, h.dir);

  // The explicit length of 7 keeps the zero byte and what follows it; without it the string would
  // end after cwd. The second text has a string where a list belongs, and the third is longer than
  // kMaxHandOver.
  for (std::string bad : {std::string("cwd\0arg", 7), std::string("{\"args\":\"x\"}"),
                          "{\"args\":[" + std::string(kMaxHandOver, ' ') + "]}"})
    EXPECT_FALSE(decodeHandOver(bad)) << bad.substr(0, 40);
}

TEST(PageFiles, RequestsAreAnsweredFromTheEmbeddedFiles) {
  // The query and fragment are ignored, so app.js?v=2#x finds app.js, and the bare slash gives the
  // index page. Any method here other than GET gets 405, HEAD included. A path with .. is not
  // resolved to a file, and another origin gets 404 even for a file name that exists.
  struct Case {
    PageHost host;
    const char* method;
    const char* uri;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {PageHost::webview2, "GET", "https://app.pellowbank.invalid/", 200, "text/html; charset=utf-8"},
      {PageHost::webview2, "GET", "https://app.pellowbank.invalid/index.html", 200, "text/html; charset=utf-8"},
      {PageHost::webview2, "GET", "https://app.pellowbank.invalid/app.js?v=2#x", 200, "text/javascript; charset=utf-8"},
      {PageHost::webview2, "GET", "https://app.pellowbank.invalid/app.css", 200, "text/css; charset=utf-8"},
      {PageHost::webview2, "GET", "https://app.pellowbank.invalid/logo.png", 200, "image/png"},
      {PageHost::webview2, "GET", "https://app.pellowbank.invalid/missing.js", 404, ""},
      {PageHost::webview2, "GET", "https://app.pellowbank.invalid/../index.html", 404, ""},
      {PageHost::webview2, "POST", "https://app.pellowbank.invalid/index.html", 405, ""},
      {PageHost::webview2, "HEAD", "https://app.pellowbank.invalid/", 405, ""},
      {PageHost::webview2, "GET", "https://example.com/index.html", 404, ""},
      {PageHost::webkit, "GET", "pellowbank://app/", 200, "text/html; charset=utf-8"},
      {PageHost::webkit, "GET", "pellowbank://app/nope", 404, ""},
  };
  for (const auto& c : cases) {
    PageAnswer a = answerPageRequest(c.host, c.method, c.uri);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.uri;
    EXPECT_EQ(a.contentType, c.type) << c.uri;
    // A body comes with status 200 and with no other.
    EXPECT_EQ(a.body.empty(), c.status != 200) << c.uri;
  }
  EXPECT_NE(answerPageRequest(PageHost::webview2, "GET", "https://app.pellowbank.invalid/").body.find("<html"),
            std::string_view::npos);
}

TEST(PageShim, BindsEveryMethodForItsHostOnly) {
  // The second name holds a quote, so the list in the script is correct only if names are escaped.
  std::vector<std::string> methods{"Login", "Start\"Tunnel"};
  for (PageHost host : {PageHost::webkit, PageHost::webview2}) {
    std::string shim = shimSource(host, methods);
    EXPECT_NE(shim.find(R"(["Login","Start\"Tunnel"])"), std::string::npos);
    // Each shim must mention its own host's messaging object and not the other's, so both
    // directions are checked for both hosts.
    EXPECT_EQ(shim.find("chrome.webview") != std::string::npos, host == PageHost::webview2);
    EXPECT_EQ(shim.find("messageHandlers") != std::string::npos, host == PageHost::webkit);
  }
}

}  // namespace
}  // namespace pellowbank::shell
