/*
 * Checks the key, signature, hash, encoding, random and comparison helpers against fixed vectors
 * and against each other. The hex helper turns the vectors' text into bytes for the comparisons.
 * Key tests go from seed to key pair, then sign and verify with that same pair. Wrong sizes and
 * bad padding must come back as an empty result, which the tests read as false.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace pellowbank::crypto {
namespace {

Bytes hex(std::string_view h) {
  Bytes b;
  // Takes two digits at a time, so "9d61" gives 157 and 97; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

TEST(Crypto, Ed25519MatchesRfc8032Vector1) {
  auto kp = keyFromSeed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->publicKey, hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // Ed25519 signatures are deterministic, so the bytes can be compared exactly.
  auto sig = sign(kp->privateKey, {});
  EXPECT_EQ(Bytes(sig.begin(), sig.end()),
            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(verify(kp->publicKey, {}, sig));
  Bytes msg{1};
  EXPECT_FALSE(verify(kp->publicKey, msg, sig));
  EXPECT_FALSE(keyFromSeed(Bytes(31)));
}

TEST(Crypto, GeneratedKeyIsSeedThenPublicKey) {
  auto kp = generateKey();
  ASSERT_TRUE(kp);
  auto again = keyFromSeed(kp->privateKey.view().first(kSeedSize));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->privateKey, kp->privateKey);
  EXPECT_EQ(Bytes(kp->privateKey.view().subspan(32).begin(), kp->privateKey.view().end()), kp->publicKey);
}

TEST(Crypto, Sha256OfEmptyAndAbc) {
  auto e = sha256({});
  EXPECT_EQ(Bytes(e.begin(), e.end()), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  auto a = sha256(asBytes("abc"));
  EXPECT_EQ(Bytes(a.begin(), a.end()), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Crypto, Base64Variants) {
  // These 24 bits split into 62, 63, 62, 63, the two values whose characters differ between the
  // alphabets.
  Bytes data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64(data), "+/+/");
  EXPECT_EQ(base64url(data), "-_-_");
  EXPECT_EQ(base64(Bytes{1}), "AQ==");
  EXPECT_EQ(base64url(Bytes{1}), "AQ");
  EXPECT_EQ(*base64Decode("AQ=="), Bytes{1});
  EXPECT_FALSE(base64Decode("AQ"));      // padding required
  EXPECT_FALSE(base64urlDecode("AQ=="));  // padding refused
  EXPECT_FALSE(base64Decode("-_-_"));
  EXPECT_EQ(*base64urlDecode("-_-_"), data);
  EXPECT_EQ(base64url(Bytes(64)).size(), 86u);
  // Empty text decodes to an empty value, not to a failure.
  EXPECT_TRUE(base64Decode("")->empty());
}

TEST(Crypto, RandomAndCompare) {
  EXPECT_NE(randomBytes(32), randomBytes(32));
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  EXPECT_FALSE(equalConstantTime("abc", "abd"));
  EXPECT_FALSE(equalConstantTime("abc", "ab"));
  EXPECT_TRUE(equalConstantTime("", ""));
}

}  // namespace
}  // namespace pellowbank::crypto
