// Pure pieces of the account client: canonical message, records, escaping,
// addresses and the reading of answers.
#include <regex>

#include <gtest/gtest.h>

#include "base/await.hpp"
#include "client/api.hpp"
#include "client/google.hpp"
#include "protocol/api.hpp"

namespace pellowbank::client {
namespace {

// Built from the full range, so the zero bytes inside a message are kept and compared.
std::string str(const json::Bytes& b) { return std::string(b.begin(), b.end()); }

// Turns each pair of hex digits into one byte, "e3b0" into 0xe3 and 0xb0. A single digit left over
// at the end is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(APIMessage, ExactBytes) {
  using namespace std::string_literals;
  const std::string emptyDigest = unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abcDigest = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The wanted texts hold zero bytes, so they need the s suffix; a plain C string would end at the
  // first one. Before a digit the zero byte is written \000, because an octal escape takes up to
  // three digits and \0 followed by 17 would be read as one other byte.
  struct Case {
    std::string method, target;
    std::int64_t ts;
    std::string body, want;
  } cases[] = {
      {"GET", "/api/v1/me", 1700000000, "", "pellowbank-api-v1\0GET\0/api/v1/me\0001700000000\0"s + emptyDigest},
      {"DELETE", "/x/names/a%2Fb?name=a+b", -42, "abc",
       "pellowbank-api-v1\0DELETE\0/x/names/a%2Fb?name=a+b\0-42\0"s + abcDigest},
      {"POST", "/", 0, "", "pellowbank-api-v1\0POST\0/\0000\0"s + emptyDigest},
  };
  for (const auto& c : cases) {
    auto got = str(protocol::APIMessage(c.method, c.target, c.ts, c.body));
    EXPECT_EQ(got, c.want) << c.method << " " << c.target;
    // 18 is the 17-character prefix and its zero byte, 3 the zero bytes after method, target and
    // timestamp, 32 the raw digest. For GET /api/v1/me that makes 18 + 3 + 10 + 10 + 3 + 32 = 76.
    EXPECT_EQ(got.size(), 18 + c.method.size() + c.target.size() + std::to_string(c.ts).size() + 3 + 32);
  }
}

TEST(Records, NameCheckLeavesOutEmptyCodeAndSuggestions) {
  protocol::NameCheck free{"shop", true, "", std::nullopt};
  EXPECT_EQ(json::marshal(free), R"({"name":"shop","available":true})");
  free.Suggestions.emplace();  // present but empty is still left out
  EXPECT_EQ(json::marshal(free), R"({"name":"shop","available":true})");
  protocol::NameCheck taken{"shop", false, "name_taken", std::vector<std::string>{"shop1", "shop-2"}};
  EXPECT_EQ(json::marshal(taken),
            R"({"name":"shop","available":false,"code":"name_taken","suggestions":["shop1","shop-2"]})");
}

// The names arrive as [] and are written back as []; online and devices never arrive and come out
// as null. A missing domain stays an empty string, and the unknown key is ignored.
TEST(Records, MeListsKeepAbsentAsNullAndEmptyAsEmpty) {
  protocol::Me me;
  // unmarshal returns an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(json::unmarshal(R"({"email":"a@b.test","names":[],"max_names":3,"usage_today":10,
      "daily_quota":1000,"rate_limit":50,"unknown":1})",
                               me));
  EXPECT_EQ(me.Email, "a@b.test");
  EXPECT_EQ(me.MaxNames, 3);
  ASSERT_TRUE(me.Names.has_value());
  EXPECT_TRUE(me.Names->empty());
  EXPECT_FALSE(me.Devices.has_value());
  EXPECT_EQ(json::marshal(me),
            R"({"email":"a@b.test","domain":"","names":[],"max_names":3,"usage_today":10,"daily_quota":1000,)"
            R"("rate_limit":50,"online":null,"devices":null})");
}

TEST(Records, DeviceAndLoginRecords) {
  protocol::Me me;
  ASSERT_FALSE(json::unmarshal(R"({"devices":[{"id":"d1","name":"pc","created_at":"2024-03-01T10:00:00Z",
      "last_seen":"2024-03-02T11:30:00.5+02:00","current":true}]})",
                               me));
  ASSERT_TRUE(me.Devices && me.Devices->size() == 1);
  const auto& d = me.Devices->front();
  EXPECT_EQ(d.ID, "d1");
  EXPECT_TRUE(d.Current);
  EXPECT_EQ(json::formatRFC3339(d.CreatedAt), "2024-03-01T10:00:00Z");
  // 11:30:00.5 at +02:00 is 09:30:00.5 UTC. The final 500 shows that the half second survives as
  // well as the offset.
  EXPECT_EQ(d.LastSeen.unixMillis(), 1709371800500);

  protocol::LoginRequest req{"kTuple<en>", "", json::Bytes(32, 0xff)};
  EXPECT_EQ(json::marshal(req), R"({"id_token":"kTuple\u003cen\u003e","device_name":"",)"
                                R"("public_key":"//////////////////////////////////////////8="})");
  protocol::LoginResponse resp;
  // The key's spelling differs in case from the usual device_id and must still fill DeviceID.
  ASSERT_FALSE(json::unmarshal(R"({"Device_ID":"dev-9","email":"x@y.test"})", resp));
  EXPECT_EQ(resp.DeviceID, "dev-9");
}

// In a query a space becomes +, so a real + has to become %2B. In a path segment + stands for
// itself and a space is %20. The slash and the question mark are escaped in both, since in a
// segment they would otherwise end it.
TEST(Escaping, QueryAndPathSegment) {
  struct Case {
    std::string in, query, segment;
  } cases[] = {
      {"a b", "a+b", "a%20b"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe", "a%2Fb%3Bc%2Cd%3Fe"},
      {"%#\"<>", "%25%23%22%3C%3E", "%25%23%22%3C%3E"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},  // é as its UTF-8 bytes
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathSegmentEscape(c.in), c.segment) << c.in;
  }
}

// Trailing slashes of the server are dropped before the path is joined, and a base path becomes
// part of the target. Escapes pass through untouched: decoding a%2Fb would turn one segment into
// two. An empty path gives an address without a slash but the target "/", as a request line needs
// one.
TEST(APITarget, AddressAndSignedTargetComeFromOneParse) {
  struct Case {
    std::string server, path, url, target;
  } cases[] = {
      {"https://h.test", "/api/v1/me", "https://h.test/api/v1/me", "/api/v1/me"},
      {"https://h.test///", "/api/v1/me", "https://h.test/api/v1/me", "/api/v1/me"},
      {"https://h.test/base/", "/api/v1/me", "https://h.test/base/api/v1/me", "/base/api/v1/me"},
      {"http://127.0.0.1:8080", "/api/v1/names/check?name=a+b%C3%A9", "http://127.0.0.1:8080/api/v1/names/check?name=a+b%C3%A9",
       "/api/v1/names/check?name=a+b%C3%A9"},
      {"http://h.test", "/api/v1/names/a%2Fb:c@d", "http://h.test/api/v1/names/a%2Fb:c@d", "/api/v1/names/a%2Fb:c@d"},
      {"http://h.test/", "", "http://h.test", "/"},
  };
  for (const auto& c : cases) {
    auto t = apiTarget(c.server, c.path);
    ASSERT_TRUE(t) << c.server << c.path << ": " << t.error().text();
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->target, c.target);
  }
  auto bad = apiTarget("no address", "/api/v1/me");
  ASSERT_FALSE(bad);
  // rfind from position 0 tests for a prefix; the parser's own reason after it is left open.
  EXPECT_EQ(bad.error().text().rfind("parse \"no address/api/v1/me\": ", 0), 0u) << bad.error().text();
}

TEST(Authorization, Format) {
  std::array<std::uint8_t, 64> sig{};
  sig.fill(0xfb);
  auto v = authorizationValue("dev-1", 1700000000, sig);
  // 64 bytes are 21 groups of three and one byte over, so 84 + 2 = 86 characters without padding.
  EXPECT_TRUE(std::regex_match(v, std::regex("Pellowbank device=dev-1,ts=1700000000,sig=[A-Za-z0-9_-]{86}"))) << v;
  // Three bytes of 0xfb split into the six-bit values 62, 63, 47 and 59, which are -, _, v and 7.
  EXPECT_NE(v.find("sig=-_v7"), std::string::npos);  // the URL alphabet, not + and /
}

// A status outside 2xx is a refusal, 300 included. The body counts only if it is JSON with a
// string code; otherwise the code is "internal" and the message names the status, even when the
// body has an error text, as in the 400 row. With a code but no error text, the message stays
// empty.
TEST(InterpretAnswer, Refusals) {
  struct Case {
    int status;
    std::string body, code, message;
  } cases[] = {
      {502, "<html><body>Bad Gateway</body></html>", "internal", "server answered 502"},
      {400, R"({"error":"name is too short"})", "internal", "server answered 400"},
      {409, R"({"code":"name_taken"})", "name_taken", ""},
      {403, R"({"code":"quota","error":"daily quota used up"})", "quota", "daily quota used up"},
      {500, "", "internal", "server answered 500"},
      {404, R"({"code":7})", "internal", "server answered 404"},
      {300, R"({"code":"moved","error":"elsewhere"})", "moved", "elsewhere"},
  };
  for (const auto& c : cases) {
    protocol::Me target;
    auto e = interpretAnswer(c.status, c.body, decodeInto(target));
    ASSERT_TRUE(e) << c.status;
    // Searched through an extra wrap, because callers may add context before looking for the
    // APIError.
    const auto* api = e.wrap("outer").find<APIError>();
    ASSERT_NE(api, nullptr) << c.body;
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(e.text(), c.message);
  }
}

TEST(InterpretAnswer, Success) {
  protocol::NameCheck check{"kept", true, "", std::nullopt};
  EXPECT_FALSE(interpretAnswer(200, "", decodeInto(check)));
  EXPECT_EQ(check.Name, "kept");  // an empty body leaves the target alone

  // 299 is the top of the success range, so the body is decoded into the target.
  EXPECT_FALSE(interpretAnswer(299, R"({"name":"n","available":false,"code":"bad"})", decodeInto(check)));
  EXPECT_EQ(check.Code, "bad");

  // A success whose body does not parse is a decoding error, not a refusal by the server, so it
  // must carry no APIError.
  auto notJSON = interpretAnswer(200, "<html>ok</html>", decodeInto(check));
  ASSERT_TRUE(notJSON);
  EXPECT_EQ(notJSON.find<APIError>(), nullptr);
  EXPECT_EQ(notJSON.text().rfind("json: ", 0), 0u) << notJSON.text();

  EXPECT_FALSE(interpretAnswer(204, "anything", {}));  // no target: the body is not read
}

TEST(GoogleValues, FormEncodingAndRandomStrings) {
  // Pairs come out ordered by key, not as given: a, redirect_uri, scope.
  EXPECT_EQ(formEncode({{"scope", "openid email"}, {"redirect_uri", "http://127.0.0.1:5/callback"}, {"a", "~+"}}),
            "a=~%2B&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=openid+email");
  auto a = randomString(16), b = randomString(16);
  // The argument counts random bytes, not characters: in unpadded base64, 16 bytes take 22
  // characters and 32 take 43.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(randomString(32).size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]+")));
}

}  // namespace
}  // namespace pellowbank::client
