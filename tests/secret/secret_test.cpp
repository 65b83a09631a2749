/*
 * Seals byte strings with Protect and opens them again with Unprotect, checking that content
 * survives, that sealing one input twice gives different blobs, and that a blob which was changed,
 * shortened or lost its key is refused. The cases share a root directory, below which the key file
 * seal.key appears once Protect has run.
 */
#include "secret/secret.hpp"

#include <filesystem>

#include "platform/platform.hpp"
#include "support/temp_home.hpp"

namespace pellowbank::secret {
namespace {

class Sealing : public testing::TempHome {};

TEST_F(Sealing, RoundTripAndFreshNonces) {
  crypto::Bytes seed = crypto::randomBytes(32);
  auto a = Protect(seed);
  auto b = Protect(seed);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto back = Unprotect(*a);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(crypto::Bytes(back->view().begin(), back->view().end()), seed);
  auto empty = Protect({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Unprotect(*empty)->empty());
}

TEST_F(Sealing, RefusesDamageAndStrangers) {
  auto blob = Protect(crypto::Bytes{1, 2, 3});
  ASSERT_TRUE(blob);
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, blob->size() - 1}) {
    auto bad = *blob;
    bad[i] ^= 0x40;
    EXPECT_FALSE(Unprotect(bad)) << "byte " << i;
  }
  EXPECT_FALSE(Unprotect(crypto::Bytes{}));
  EXPECT_FALSE(Unprotect(crypto::ByteView(blob->data(), 20)));
  // Without this user's key the blob stays shut.
  std::filesystem::remove(root + "/data/pellowbank/seal.key");
  // This check has to come last: with the key gone, the damage checks above would pass for the
  // wrong reason.
  EXPECT_FALSE(Unprotect(*blob));
}

TEST_F(Sealing, KeyFileIsOwnerOnlyAndOutsideConfig) {
  ASSERT_TRUE(Protect(crypto::Bytes{1}));
  auto st = std::filesystem::status(root + "/data/pellowbank/seal.key");
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(root + "/config"));
}

}  // namespace
}  // namespace pellowbank::secret
