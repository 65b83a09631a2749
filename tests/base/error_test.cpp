/*
 * Pins down how errors are wrapped, compared and searched, and how Result carries either a value
 * or an error. Wrapping puts text in front and keeps the cause, so is() and find() still reach
 * what lies underneath.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace pellowbank {
namespace {

struct Payload {
  int status;
};

TEST(Error, WrapKeepsCauseAndPrefixesText) {
  Error root = Error::Typed(Payload{502}, "bad gateway");
  Error e = root.wrap("read x").wrap("handshake");
  EXPECT_EQ(e.text(), "handshake: read x: bad gateway");
  ASSERT_NE(e.find<Payload>(), nullptr);
  EXPECT_EQ(e.find<Payload>()->status, 502);
  EXPECT_EQ(e.find<NetError>(), nullptr);
  EXPECT_TRUE(e.is(root));
  // Two wraps were added, so two cause() steps lead back to root.
  EXPECT_EQ(e.cause().cause(), root);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error lookalike = Error::New("not logged in");
  EXPECT_FALSE(lookalike.is(ErrNotLoggedIn));
  EXPECT_TRUE(ErrNotLoggedIn.is(ErrNotLoggedIn));
  // Adding context must not hide a sentinel, or callers could no longer test for it.
  EXPECT_TRUE(ErrNotLoggedIn.wrap("load").is(ErrNotLoggedIn));
  EXPECT_FALSE(Error().is(ErrNotLoggedIn));
}

TEST(Error, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(none.cause());
}

TEST(Error, TypedWrapFindsBothPayloads) {
  Error cause = Error::Typed(NetError{true}, "i/o timeout");
  Error e = Error::TypedWrap(Payload{7}, "GET http://x: i/o timeout", cause);
  // One search finds the outer payload, the other goes on into the cause.
  EXPECT_EQ(e.find<Payload>()->status, 7);
  EXPECT_TRUE(e.find<NetError>()->timeout);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error::New("boom");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(good.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

}  // namespace
}  // namespace pellowbank
