// The inspector's view of a kept exchange: bodies by kind and encoding, the
// JSON the page reads, and the curl command in both shells' quoting (the
// POSIX one run for real against a local site).
#include "tunnel/exchange_detail.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "crypto/crypto.hpp"
#include "http_bytes.hpp"
#include "tunnel/replay.hpp"
#include "support/local_site.hpp"

namespace pellowbank::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Task;
using tcp = asio::ip::tcp;

// An exchange kept through a tap, as forwarding would.
ExchangeSnapshot kept(const std::string& request, const std::string& answer, AnswerEnd end = AnswerEnd::SiteClosed) {
  // The store lives only for this call, and the snapshot is returned by value. The id 7 is what
  // the JSON test later expects to find.
  CaptureStore store;
  auto tap = store.begin(7, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  tap->request(request);
  // An empty answer leaves the tap without a status or an answer, as when the site said nothing.
  if (!answer.empty()) {
    // The status line goes in first, up to and including its line feed. Without a line feed find()
    // gives npos, and npos + 1 wraps to 0, so status() gets an empty string. The random-bytes test
    // relies on this.
    tap->status(answer.substr(0, answer.find('\n') + 1));
    tap->answer(answer);
  }
  tap->end(true, false, "", end);
  return *store.snapshot(7);
}

// Each entry in fields must bring its own "\r\n", since the Content-Length line is appended
// directly after it. The length counts the body as sent, so compressed bodies are measured
// compressed.
std::string answerWith(const std::string& fields, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ExchangeDetail, ShowsEachKindOfBody) {
  // The explicit length is needed because the literal contains zero bytes: without it the string
  // would end at the first one. The same goes for the brotli sample below.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x01\x02", 18);
  const std::string brJson("\x1b\x4d\x00\x00\x04\x64\x73\xa9\xca\xb2\x21\xd9\x9a\x36\x41\x10\x44\x2c\xe7\x3d\x88\x24\xee"
                           "\x0c\x24\x9b\xe7\xfa\xc7\xa5\x63\xc4\xa0\xcc\x48\x7b\x2b\x25\xf9", 39);
  std::string corrupt = testing::gzipOf("hello hello hello");
  // A gzip stream ends in 8 bytes, a 4-byte CRC followed by a 4-byte length, so the sixth byte
  // from the end lies in the CRC. The compressed data stays intact and only the final check can
  // notice the damage.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the checksum
  // 3 MiB of one letter compresses to very little, so a small kept body expands past the 1 MiB
  // limit checked below.
  const std::string bomb = testing::gzipOf(std::string(3 << 20, 'a'));
  // kind, text, decoded and note describe the body after any Content-Encoding is undone. When that
  // cannot be done, because the coding is unknown or the data is corrupt, the expected result is
  // kind "binary" with no text, decoded false and the reason in note. JSON that does not parse
  // falls back to "text" without a note.
  struct Case {
    const char* name;
    std::string fields, body;
    const char* kind;
    std::string text;
    bool decoded;
    const char* note;
  } cases[] = {
      {"json pretty", "Content-Type: application/json\r\n", R"({"a":[1, 2],"b":{},"c":"x\"y","d":[]})", "json",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": \"x\\\"y\",\n  \"d\": []\n}", false, ""},
      {"json sniffed", "", "[1,true]", "json", "[\n  1,\n  true\n]", false, ""},
      {"json that does not parse", "Content-Type: application/problem+json\r\n", "{oops", "text", "{oops", false, ""},
      {"form", "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n", "a=1&b=x+y%21&c&d=%E2%82%AC",
       "form", "a=1&b=x+y%21&c&d=%E2%82%AC", false, ""},
      {"markup stays text", "Content-Type: text/html\r\n", "<p>h\xc3\xa9llo</p>", "text", "<p>h\xc3\xa9llo</p>", false,
       ""},
      {"binary", "Content-Type: image/png\r\n", png, "binary", "", false, ""},
      {"gzip", "Content-Type: application/json\r\nContent-Encoding: gzip\r\n", testing::gzipOf(R"({"z":1})"), "json",
       "{\n  \"z\": 1\n}", true, ""},
      {"deflate, zlib format", "Content-Encoding: deflate\r\nContent-Type: text/plain\r\n", testing::zlibOf("plain words"),
       "text", "plain words", true, ""},
      {"deflate, raw", "Content-Encoding: deflate\r\nContent-Type: text/plain\r\n", testing::rawDeflate("raw words"),
       "text", "raw words", true, ""},
#ifdef PB_HAVE_BROTLI
      {"br", "Content-Encoding: br\r\n", brJson, "json",
       "{\n  \"via\": \"br\",\n  \"words\": \"brotli brotli brotli brotli brotli brotli brotli brotli\"\n}", true, ""},
#else
      {"br without libbrotli", "Content-Encoding: br\r\n", brJson, "binary", "", false, "encoding_unsupported"},
#endif
      {"unknown encoding", "Content-Encoding: zstd\r\n", png, "binary", "", false, "encoding_unsupported"},
      {"corrupt gzip", "Content-Encoding: gzip\r\n", corrupt, "binary", "", false, "decode_failed"},
      {"empty", "", "", "empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeDetail d = exchangeDetail(kept("GET / HTTP/1.1\r\n\r\n", answerWith(c.fields, c.body)), {.port = 80});
    ASSERT_TRUE(d.Answer);
    const BodyDetail& b = d.Answer->Body;
    EXPECT_EQ(b.Kind, c.kind);
    EXPECT_EQ(b.Text, c.text);
    EXPECT_EQ(b.Decoded, c.decoded);
    EXPECT_EQ(b.Note, c.note);
    // Size is that of the body as it was sent, not of the decoded text.
    EXPECT_EQ(b.Size, c.body.size());
    // Completeness concerns what was kept of the body, not whether it could be decoded, so it
    // holds for the corrupt gzip row as well.
    EXPECT_TRUE(b.Complete);
  }
  // Rows 3 and 5 of the table (the form and the PNG) are used again by index, so new rows belong
  // after them.
  auto form = exchangeDetail(kept("GET / HTTP/1.1\r\n\r\n", answerWith(cases[3].fields, cases[3].body)), {});
  // Fields holds decoded pairs while Text keeps the raw form: "x+y%21" becomes "x y!", and "c",
  // which has no equals sign, becomes a field with an empty value.
  EXPECT_EQ(form.Answer->Body.Fields,
            (FieldList{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", "\xe2\x82\xac"}}));
  auto bin = exchangeDetail(kept("GET / HTTP/1.1\r\n\r\n", answerWith(cases[5].fields, cases[5].body)), {});
  // Sixteen bytes to a row in two groups of eight, with a dot for each unprintable byte. The short
  // second row is padded so that its text column lines up with the first.
  EXPECT_EQ(bin.Answer->Body.Hex,
            "00000000  89 50 4e 47 0d 0a 1a 0a  00 00 00 0d 49 48 44 52  |.PNG........IHDR|\n"
            "00000010  01 02                                             |..|\n");

  // Decoded output is bounded; so is a body kept in part, decoded as far as it goes.
  auto big = exchangeDetail(kept("GET / HTTP/1.1\r\n\r\n", answerWith("Content-Encoding: gzip\r\n", bomb)), {});
  EXPECT_EQ(big.Answer->Body.Note, "truncated");
  // Exactly 1 MiB of the 3 MiB comes out: the output stops at the limit and the part decoded so
  // far is still shown.
  EXPECT_EQ(big.Answer->Body.Text.size(), 1u << 20);
  // Twenty bytes are cut from the end, which removes the 8-byte gzip trailer and some compressed
  // data, and the announced length is 10 more than the full stream. The body is therefore 30 bytes
  // short of its Content-Length.
  const std::string words = testing::gzipOf(std::string(100000, 'w'));
  auto cut = exchangeDetail(kept("GET / HTTP/1.1\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                     std::to_string(words.size() + 10) + "\r\n\r\n" + words.substr(0, words.size() - 20)),
                            {});
  EXPECT_FALSE(cut.Answer->Body.Complete);
  EXPECT_EQ(cut.Answer->Body.Note, "truncated");
  EXPECT_TRUE(cut.Answer->Body.Decoded);
  // Only a lower bound, since how much text comes out depends on where the cut falls in the
  // compressed data.
  EXPECT_GT(cut.Answer->Body.Text.size(), 1000u);
}

// The JSON the page reads: every key of the contract, markup anywhere kept
// as text (escaped, never raw in the output).
TEST(ExchangeDetail, JSONHasThePagesShapeAndKeepsMarkupAsText) {
  // The same markup is planted in a request header, an answer header and an answer body, the
  // places where outside text reaches the page.
  const std::string markup = "<script>alert(1)</script>";
  auto s = kept("POST /hook?a=1 HTTP/1.1\r\nHost: x.example\r\nX-Note: " + markup +
                    "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
                answerWith("X-Back: " + markup + "\r\nContent-Type: text/html\r\n", markup));
  const std::string text = toJSON(exchangeDetail(s, {.port = 3000}));
  // The raw output must hold no "<" at all. The checks after parsing then show that the markup was
  // escaped and not dropped, because it comes back unchanged.
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  auto v = boost::json::parse(text).as_object();
  // Keys must be present even when they have nothing to say: "websocket" is null here and still
  // has to exist.
  for (const char* key : {"id", "replayOf", "time", "statusMs", "totalMs", "state", "failure", "request", "answer",
                          "websocket", "replayable", "curl"})
    EXPECT_TRUE(v.contains(key)) << key;
  EXPECT_EQ(v.at("id").as_int64(), 7);
  EXPECT_EQ(v.at("state").as_string(), "done");
  EXPECT_TRUE(v.at("websocket").is_null());
  EXPECT_TRUE(v.at("statusMs").is_number());
  EXPECT_TRUE(v.at("replayable").as_bool());
  const auto& req = v.at("request").as_object();
  EXPECT_EQ(req.at("method").as_string(), "POST");
  EXPECT_EQ(req.at("target").as_string(), "/hook?a=1");
  EXPECT_EQ(req.at("version").as_string(), "HTTP/1.1");
  // Headers are [name, value] pairs in the order received, so index 1 is X-Note, after Host. In
  // the answer X-Back comes first, hence index 0 there.
  EXPECT_EQ(req.at("headers").as_array().at(1).as_array().at(1).as_string(), markup);
  const auto& body = req.at("body").as_object();
  for (const char* key : {"size", "kept", "complete", "encoding", "decoded", "kind", "text", "fields", "hex", "note"})
    EXPECT_TRUE(body.contains(key)) << key;
  EXPECT_EQ(body.at("kind").as_string(), "json");
  const auto& answer = v.at("answer").as_object();
  EXPECT_EQ(answer.at("status").as_int64(), 200);
  EXPECT_EQ(answer.at("reason").as_string(), "OK");
  EXPECT_EQ(answer.at("headers").as_array().at(0).as_array().at(1).as_string(), markup);
  EXPECT_EQ(answer.at("body").at("text").as_string(), markup);
  std::string time(v.at("time").as_string());
  EXPECT_EQ(time.back(), 'Z');
  // An upper bound on the length allows millisecond precision at most, and leaves room for a
  // shorter fraction.
  EXPECT_LE(time.size(), std::string("2026-12-16T23:30:01.123Z").size());
}

// Whatever bytes a visitor or a site sends: built from pieces of heads,
// framing and codings in random order, the detail is valid JSON and replay
// building does not fail unsafely.
TEST(ExchangeDetail, ArbitraryBytesGiveValidJSON) {
  const std::string pieces[] = {
      "GET / HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 101 Up\r\n",
      "HEAD /x HTTP/1.0\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n", "Content-Length: x\r\n",
      "Content-Encoding: gzip\r\n", "Content-Encoding: deflate, br\r\n", "Content-Type: application/json\r\n",
      "Content-Type: application/x-www-form-urlencoded\r\n", " folded\r\n", "\r\n", "\n", "5\r\nhello\r\n",
      "0\r\n\r\n", "fffffffffffffffffff\r\n", "3;x\r\nab", testing::gzipOf("{\"a\":1}"),
      testing::gzipOf("x").substr(0, 12), "{\"a\":[", "]]}", "%zz&=&a=%e2%82", "\xff\xfe\x00", "\x81\x7f\xff\xff",
      std::string(70000, 'z')};
  // The fixed seed makes each run build the same messages, so the round number printed on failure
  // is enough to reproduce it.
  std::mt19937 rng(7);
  auto message = [&] {
    std::string m;
    // Counting down to and including 0 gives one to eight pieces, so a message is never empty.
    for (int n = static_cast<int>(rng() % 8); n >= 0; --n) m += pieces[rng() % std::size(pieces)];
    return m;
  };
  for (int i = 0; i < 400; ++i) {
    const std::string request = message(), answer = message();
    // The way the answer ended is drawn at random too, so broken messages meet both an orderly
    // close and a reset.
    const auto s = kept(request, answer, rng() % 2 ? AnswerEnd::SiteClosed : AnswerEnd::SiteReset);
    for (CurlShell shell : {CurlShell::Posix, CurlShell::PowerShell}) {
      const std::string text = toJSON(exchangeDetail(s, {.port = 1}, shell));
      // The error_code overload reports bad JSON as a value, so the assertion can print the round
      // and the start of the text where an exception would lose both.
      boost::system::error_code ec;
      (void)boost::json::parse(text, ec);
      ASSERT_FALSE(ec) << i << ": " << text.substr(0, 300);
    }
    (void)replayRequest(s, std::nullopt);
  }
}

// ---- curl ----

struct CurlCase {
  const char* name;
  // The last member of the request is false when only the start of the body was kept, and the
  // command then ends in a shell comment saying so.
  CurlRequest request;
  std::string posix, powershell;
};

// Used to build the expected PowerShell scripts, so the encoded data is computed from readable
// text and not typed in by hand.
std::string b64(std::string_view s) { return crypto::base64(crypto::asBytes(s)); }

// The table serves two tests: one compares the text for both shells, the other runs the POSIX
// command. A new row takes part in both, unless its name starts with "a target", which the second
// test skips.
std::vector<CurlCase> curlCases() {
  // In the PowerShell form a body travels through a temporary file that curl.exe reads with @. In
  // these rows, plain one-line ASCII is written as text, while line breaks, non-ASCII and binary
  // bytes go through base64.
  const std::string psBody = "$body = Join-Path $env:TEMP 'pellowbank-body'\n";
  // Headers with non-ASCII characters or double quotes are moved to a file of their own. The
  // others stay on the command line as -H.
  const std::string psHeaders = "$headers = Join-Path $env:TEMP 'pellowbank-headers'\n";
  const std::string binary("\0\x01'%\\\xff", 6);
  // The rows also pin what is left to curl. GET, and POST with a body, need no -X, PUT and OPTIONS
  // do, and HEAD becomes --head. Content-Length and Transfer-Encoding are dropped because curl
  // frames the body itself. An empty "Content-Type:" stops curl from adding its form type to a
  // request that had none, and "X-Empty;" is curl's spelling for a header with an empty value.
  return {
      {"plain GET",
       {"GET", "/a?b=1&c", "HTTP/1.1", {{"Host", "x.example"}, {"Accept", "*/*"}}, "", true},
       "curl 'http://localhost:3000/a?b=1&c' -H 'Host: x.example' -H 'Accept: */*'",
       "curl.exe 'http://localhost:3000/a?b=1&c' -H 'Host: x.example' -H 'Accept: */*'"},
      {"quotes in a JSON body",
       {"POST", "/hook", "HTTP/1.1", {{"Content-Type", "application/json"}, {"Content-Length", "18"}},
        R"({"name":"O'Brien"})", true},
       R"(curl http://localhost:3000/hook -H 'Content-Type: application/json' --data-raw '{"name":"O'\''Brien"}')",
       psBody + R"([IO.File]::WriteAllText($body, '{"name":"O''Brien"}'))" + "\n" +
           R"(curl.exe http://localhost:3000/hook -H 'Content-Type: application/json' --data-binary "@$body")"},
      {"newlines and non-ASCII",
       {"PUT", "/notes/1", "HTTP/1.1", {{"Content-Type", "text/plain"}, {"X-Name", "Jos\xc3\xa9"}},
        "line 1\nna\xc3\xafve \xe2\x9c\x93\n", true},
       "curl -X PUT http://localhost:3000/notes/1 -H 'Content-Type: text/plain' -H 'X-Name: Jos\xc3\xa9' --data-raw "
       "'line 1\nna\xc3\xafve \xe2\x9c\x93\n'",
       psHeaders + "[IO.File]::WriteAllBytes($headers, [Convert]::FromBase64String('" + b64("X-Name: Jos\xc3\xa9\r\n") +
           "'))\n" + psBody + "[IO.File]::WriteAllBytes($body, [Convert]::FromBase64String('" +
           b64("line 1\nna\xc3\xafve \xe2\x9c\x93\n") +
           "'))\ncurl.exe -X PUT http://localhost:3000/notes/1 -H 'Content-Type: text/plain' -H \"@$headers\" "
           "--data-binary \"@$body\""},
      {"binary body",
       {"POST", "/bin", "HTTP/1.1", {{"Transfer-Encoding", "chunked"}}, binary, true},
       R"(printf '\000\001'\''%%\\\377' | curl http://localhost:3000/bin -H Content-Type: --data-binary @-)",
       psBody + "[IO.File]::WriteAllBytes($body, [Convert]::FromBase64String('" + b64(binary) +
           "'))\ncurl.exe http://localhost:3000/bin -H Content-Type: --data-binary \"@$body\""},
      {"HEAD over HTTP/1.0 with a quoted value",
       {"HEAD", "/", "HTTP/1.0", {{"If-None-Match", "\"v1\""}, {"X-Empty", ""}}, "", true},
       R"(curl --http1.0 --head http://localhost:3000/ -H 'If-None-Match: "v1"' -H 'X-Empty;')",
       psHeaders + "[IO.File]::WriteAllBytes($headers, [Convert]::FromBase64String('" + b64("If-None-Match: \"v1\"\r\n") +
           "'))\ncurl.exe --http1.0 --head http://localhost:3000/ -H 'X-Empty;' -H \"@$headers\""},
      {"a body kept in part",
       {"POST", "/f", "HTTP/1.1", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=", false},
       "curl http://localhost:3000/f -H 'Content-Type: application/x-www-form-urlencoded' --data-raw 'a=1&b='  # only "
       "the start of the body was kept",
       psBody + "[IO.File]::WriteAllText($body, 'a=1&b=')\ncurl.exe http://localhost:3000/f -H 'Content-Type: "
                "application/x-www-form-urlencoded' --data-binary \"@$body\"  # only the start of the body was kept"},
      {"a target PowerShell would mangle",
       {"GET", "/a b\"c\xc3\xa9", "HTTP/1.1", {}, "", true},
       "curl 'http://localhost:3000/a b\"c\xc3\xa9'",
       "curl.exe 'http://localhost:3000/a%20b%22c%C3%A9'"},
      {"the asterisk form", {"OPTIONS", "*", "HTTP/1.1", {}, "", true},
       "curl -X OPTIONS http://localhost:3000/ --request-target '*'",
       "curl.exe -X OPTIONS http://localhost:3000/ --request-target '*'"},
  };
}

TEST(CurlCommand, QuotesForBothShells) {
  for (const auto& c : curlCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(curlCommand(c.request, {.port = 3000}, CurlShell::Posix), c.posix);
    EXPECT_EQ(curlCommand(c.request, {.port = 3000}, CurlShell::PowerShell), c.powershell);
  }
}

// The POSIX commands run by sh against a local site: it gets the method,
// target, headers and body bytes that were asked for.
TEST(CurlCommand, PosixCommandsSendTheSameRequest) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  asio::io_context io;
  // Keeps the loop running between requests, when it may have nothing to do. It has to be released
  // at the end, or join() would wait out the 60 seconds.
  auto work = asio::make_work_guard(io);
  std::mutex mu;
  // Written on the network thread and read on the test's thread, hence the mutex.
  std::string got;  // mu
  testing::TestSite site(io, [&](tcp::socket s) -> Task<void> {
    std::string request = co_await testing::readRequest(s);
    {
      std::lock_guard lk(mu);
      got = std::move(request);
    }
    // A 204 has no body and the connection closes, so curl finishes at once whatever the method
    // was.
    co_await testing::send(s, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    s.close();
  });
  std::thread network([&] { io.run_for(60s); });
  for (const auto& c : curlCases()) {
    if (std::string_view(c.name).starts_with("a target")) continue;  // curl refuses a space in an address
    SCOPED_TRACE(c.name);
    const CurlRequest& r = c.request;
    std::string cmd = curlCommand(r, site.addr(), CurlShell::Posix);
    // Only the first "curl " is replaced. It need not be at the start of the command: the binary
    // row begins with printf and a pipe.
    cmd.replace(cmd.find("curl "), 5, "curl -s -o /dev/null ");
    // The command is quoted once more to pass through sh -c untouched, each single quote becoming
    // '\''. The timeout turns a hanging curl into a failed exit status.
    std::string script = "timeout 10 sh -c '";
    for (char ch : cmd) script += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    script += "'";
    EXPECT_EQ(std::system(script.c_str()), 0) << cmd;
    std::string request;
    {
      std::lock_guard lk(mu);
      // Swapping leaves got empty, so a row that sends nothing cannot be mistaken for the previous
      // row's request.
      request.swap(got);
    }
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Not an ASSERT: that would return from the test with the network thread still running, and
      // destroying a joinable std::thread ends the program. The continue also keeps the later rows
      // going, and keeps npos away from the substr below.
      ADD_FAILURE() << "no request came: " << request;
      continue;
    }
    EXPECT_TRUE(request.starts_with(r.method + " " + r.target + " " + r.version + "\r\n")) << request;
    for (const auto& [name, value] : r.headers) {
      // curl chooses the framing itself, so a body recorded as chunked may arrive with a
      // Content-Length.
      if (name == "Transfer-Encoding" || name == "Content-Length") continue;
      // The line breaks on both sides make this match a whole header line. A header with an empty
      // value is expected as "X-Empty:" with no space after the colon.
      EXPECT_NE(request.find("\r\n" + name + (value.empty() ? ":" : ": " + value) + "\r\n"), std::string::npos)
          << request;
    }
    EXPECT_EQ(request.substr(end + 4), r.body);
  }
  // The site and the guard belong to the loop, so they are shut down on its thread. Once both are
  // gone run_for can return, and join() must come before the locals that the thread uses are
  // destroyed.
  asio::post(io, [&] {
    site.stop();
    work.reset();
  });
  network.join();
}

}  // namespace
}  // namespace pellowbank::tunnel
