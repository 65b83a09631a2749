// The handshake's records, the signed bytes and the tunnel address.
#include <gtest/gtest.h>

#include "client/handshake.hpp"
#include "client/tunnel_errors.hpp"
#include "protocol/handshake.hpp"

namespace pellowbank {
namespace {

TEST(ConnectMessage, GoldenBytes) {
  const std::uint8_t nonce[] = {0x01, 0x02};
  auto got = protocol::ConnectMessage("d1", "site", nonce);
  // The length is passed because the text holds NUL bytes, at which a plain literal would end. It
  // adds up as 21 for the prefix, three separators, 2 + 4 for the parts and 2 nonce bytes: 32.
  // With empty parts, 21 + 3 = 24 remain.
  std::string want("pellowbank-connect-v2\0d1\0site\0\x01\x02", 32);
  EXPECT_EQ(got.size(), 32u);
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
  // Empty parts keep their separators.
  EXPECT_EQ(protocol::ConnectMessage("", "", {}).size(), 24u);
}

TEST(ControlURL, RewritesSchemeAndAppendsConnect) {
  struct {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://host/", "wss://host/connect"},
      {"http://host:8080", "ws://host:8080/connect"},
      {"https://host/base//", "wss://host/base/connect"},
      {"https://host///", "wss://host/connect"},
      {"wss://host", "wss://host/connect"},
      {"HTTPS://host", "HTTPS://host/connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::controlURL(c.server), c.want) << c.server;
}

TEST(HandshakeRecords, WrittenInFieldOrderWithEscapesAndOmissions) {
  EXPECT_EQ(json::marshal(protocol::Hello{2, "d1", "<a&b>"}),
            R"({"version":2,"device_id":"d1","name":"\u003ca\u0026b\u003e"})");
  // 64 bytes make 22 base64 groups of 4, or 88 characters. 0xFF bytes encode mostly to slashes, so
  // the length would also grow if slashes were escaped.
  EXPECT_EQ(json::marshal(protocol::Proof{json::Bytes(64, 0xFF)}).size(), std::string(R"({"signature":""})").size() + 88);
  EXPECT_EQ(json::marshal(protocol::HelloReply{}), R"({"ok":false})");
  EXPECT_EQ(json::marshal(protocol::HelloReply{true, "https://u", "c", "e", std::vector<std::string>{"x"}}),
            R"({"ok":true,"url":"https://u","code":"c","error":"e","suggestions":["x"]})");
}

// Presence decides, not content: an empty nonce still marks a challenge, while null counts as
// absent. Keys match in any case and unknown ones are skipped.
TEST(HandshakeRecords, FirstMessageTellsAChallengeByAPresentNonce) {
  struct {
    const char* text;
    bool challenge;
    bool ok;
  } cases[] = {
      {R"({"nonce":"AQI=","ok":true})", true, true},
      {R"({"nonce":null,"ok":false,"code":"name_taken"})", false, false},
      {R"({"ok":true,"url":"https://u"})", false, true},
      {R"({"NONCE":"","unknown":[1,2]})", true, false},
      {"{}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    protocol::ChallengeOrReply first;
    ASSERT_FALSE(json::unmarshal(c.text, first));
    EXPECT_EQ(first.Nonce.has_value(), c.challenge);
    EXPECT_EQ(first.reply().OK, c.ok);
  }
}

TEST(RejectedError, TextIsTheMessageAndTheRecordIsFoundThroughWraps) {
  // Wrapping puts "run: " before the message, yet find still reaches the typed record with its
  // code and suggestions.
  Error e = client::rejected({"name_taken", "this name is taken", std::vector<std::string>{"site2"}}).wrap("run");
  EXPECT_EQ(e.text(), "run: this name is taken");
  const auto* r = e.find<client::RejectedError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "name_taken");
  EXPECT_EQ(r->Suggestions, std::vector<std::string>{"site2"});
}

}  // namespace
}  // namespace pellowbank
