// The Data Protection API wrapper against the real system (wine in CI).
#include "secret/secret.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/windows.hpp"

namespace pellowbank::secret {
namespace {

bool contains(const crypto::Bytes& hay, const crypto::Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Wine refuses to seal nothing at all ("Invalid data") where Windows seals
// it, so the table starts at one byte.
TEST(Dpapi, RoundTripsEverySize) {
  for (std::size_t size : {1u, 32u, 4096u}) {
    SCOPED_TRACE(size);
    crypto::Bytes plain = crypto::randomBytes(size);
    auto blob = Protect(plain);
    ASSERT_TRUE(blob) << blob.error().text();
    EXPECT_GT(blob->size(), size);
    if (size >= 32) {
      EXPECT_FALSE(contains(*blob, plain)) << "the blob shows the sealed bytes";
    }
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->size(), size);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back->data()));
  }
}

TEST(Dpapi, RefusesDamagedBlobsWithTheSystemsError) {
  crypto::Bytes seed = crypto::randomBytes(32);
  auto blob = Protect(seed);
  ASSERT_TRUE(blob) << blob.error().text();
  struct Case {
    const char* name;
    crypto::Bytes blob;
  };
  std::vector<Case> cases;
  // The sealed bytes and their authenticator sit at the end of the blob (wine
  // leaves some header fields unchecked; Windows checks those too).
  for (std::size_t back : {1u, 10u, 30u}) {
    crypto::Bytes b = *blob;
    b[b.size() - back] ^= 0x01;
    cases.push_back({"one bit flipped near the end", std::move(b)});
  }
  cases.push_back({"cut short", crypto::Bytes(blob->begin(), blob->end() - 8)});
  cases.push_back({"empty", {}});
  cases.push_back({"not a blob", crypto::Bytes(64, 0x5a)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Unprotect(c.blob);
    ASSERT_FALSE(out) << "unsealed " << out->size() << " bytes";
    // The system's last error, with the system's text for it.
    const auto* code = out.error().find<platform::win::WinError>();
    ASSERT_NE(code, nullptr) << out.error().text();
    EXPECT_NE(code->code, 0u);
    EXPECT_EQ(out.error().text(), platform::win::systemMessage(code->code));
  }
  // The untouched blob still opens: nothing above changed it.
  auto ok = Unprotect(*blob);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), ok->data()));
}

}  // namespace
}  // namespace pellowbank::secret
