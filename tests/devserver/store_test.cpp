/*
 * Checks the rules the server keeps about names, email addresses, devices, daily usage and send
 * rate, by calling the code directly with no server or network. The DevServerStore tests each get
 * a fresh Store, fill it through calls such as addDevice and claim, and then look at what check,
 * revoke, usageToday or save give back. Names belong to accounts, which are known by email, so
 * several tests set one account against another. Days and times are passed in as arguments, so no
 * test waits for a clock.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "devserver/detail/rate_limits.hpp"
#include "devserver/detail/store.hpp"

namespace pellowbank::devserver {
namespace {

using namespace std::chrono_literals;

// An empty code means the name may be used. The lengths sit on both sides of each limit: 3 and 32
// characters pass, 2 and 33 do not. A leading xn-- is refused, while xn-abc with its single hyphen
// passes.
TEST(DevServerNameRule, Table) {
  struct Case {
    std::string name;
    std::string code;
  } cases[] = {
      {"abc", ""},
      {"my-site-2", ""},
      {"3d0", ""},
      {std::string(32, 'a'), ""},
      {"ab", "name_invalid"},
      {std::string(33, 'a'), "name_invalid"},
      {"-abc", "name_invalid"},
      {"abc-", "name_invalid"},
      {"Abc", "name_invalid"},
      {"a_b", "name_invalid"},
      {"a.bc", "name_invalid"},
      {"a bc", "name_invalid"},
      {"xn--abc", "name_invalid"},
      {"\xC3\xA4" "bc", "name_invalid"},
      {"", "name_invalid"},
      {"www", "name_reserved"},
      {"admin", "name_reserved"},
      {"xn-abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nameRule(c.name), c.code) << json::quote(c.name);
}

// The domain needs no dot (dev@localhost passes), but empty labels, a label that starts with a
// hyphen and a trailing dot are refused.
TEST(DevServerEmail, Table) {
  for (std::string ok : {"a@b.c", "alice@example.com", "first.last+tag@sub.example.org", "dev@localhost"})
    EXPECT_TRUE(looksLikeEmail(ok)) << ok;
  for (std::string bad : {"", "alice", "@example.com", "alice@", "a@b@c", "a b@c.d", "alice@exa mple.com",
                          "alice@-x.com", "alice@x..com", "<a>@b.c", "alice@b.c."})
    EXPECT_FALSE(looksLikeEmail(bad)) << bad;
}

class DevServerStore : public ::testing::Test {
 protected:
  void SetUp() override { crypto::init(); }
  json::Bytes key() { return crypto::generateKey()->publicKey; }
  // Two names per account, the limit that VerdictsForNames runs into.
  Store store{2};
};

TEST_F(DevServerStore, VerdictsForNames) {
  store.addDevice("alice@example.com", "a", key(), json::Time::now());
  store.addDevice("bob@example.com", "b", key(), json::Time::now());
  store.claim("bob@example.com", "site");
  store.claim("bob@example.com", "site-2");

  auto taken = store.check("alice@example.com", "site");
  EXPECT_EQ(taken.code, "name_taken");
  // Suggestions are free names: "site-2" is Bob's.
  EXPECT_EQ(taken.suggestions, (std::vector<std::string>{"site-3", "site-4", "site-5"}));

  // Bob holds two of two: his own names stay available, a third is over the limit.
  EXPECT_EQ(store.check("bob@example.com", "site").code, "");
  // Accounts are matched without regard to letter case, so this is still Bob's own name.
  EXPECT_EQ(store.check("BOB@example.com", "site").code, "");
  EXPECT_EQ(store.check("bob@example.com", "other").code, "name_limit");
  EXPECT_EQ(store.check("alice@example.com", "other").code, "");

  auto reserved = store.check("alice@example.com", "api");
  EXPECT_EQ(reserved.code, "name_reserved");
  EXPECT_FALSE(reserved.suggestions.empty());
  EXPECT_EQ(store.check("alice@example.com", "x").code, "name_invalid");

  // Releasing gives the name back to everyone.
  EXPECT_FALSE(store.release("alice@example.com", "site"));
  // True also shows that Alice's refused release just above left the name with Bob.
  EXPECT_TRUE(store.release("bob@example.com", "site"));
  EXPECT_EQ(store.check("alice@example.com", "site").code, "");
  EXPECT_EQ(store.ownerOf("site"), nullptr);
}

TEST_F(DevServerStore, SuggestionsOfALongNameFitTheRules) {
  // 32 characters is the longest valid name, so adding -2 would make 34: a suggestion has to
  // shorten the base.
  std::string name(32, 'q');
  store.addDevice("bob@example.com", "b", key(), json::Time::now());
  store.claim("bob@example.com", name);
  auto v = store.check("alice@example.com", name);
  ASSERT_EQ(v.suggestions.size(), kMaxSuggestions);
  for (const auto& s : v.suggestions) EXPECT_EQ(nameRule(s), "") << s;
}

TEST_F(DevServerStore, RevokeOnlyOwnLiveDevices) {
  // a is read after the second addDevice, so the test relies on the returned reference outliving a
  // later insert.
  const auto& a = store.addDevice("alice@example.com", "a", key(), json::Time::now());
  const auto& b = store.addDevice("bob@example.com", "b", key(), json::Time::now());
  std::string aid = a.ID, bid = b.ID;
  EXPECT_FALSE(store.revoke("alice@example.com", bid));
  EXPECT_FALSE(store.revoke("alice@example.com", "nope"));
  EXPECT_TRUE(store.revoke("alice@example.com", aid));
  EXPECT_FALSE(store.revoke("alice@example.com", aid));
  // The record stays, marked, so the device can still be looked up; devicesOf leaves it out.
  EXPECT_TRUE(store.device(aid)->Revoked);
  EXPECT_TRUE(store.devicesOf("alice@example.com").empty());
}

TEST_F(DevServerStore, UsageCountsPerDay) {
  store.addUsage("alice@example.com", 100, "2026-01-01");
  store.addUsage("alice@example.com", 50, "2026-01-01");
  EXPECT_EQ(store.usageToday("alice@example.com", "2026-01-01"), 150);
  EXPECT_EQ(store.usageToday("alice@example.com", "2026-01-02"), 0);
  store.addUsage("alice@example.com", 7, "2026-01-02");
  // 7 and not 157: a new day starts its own count.
  EXPECT_EQ(store.usageToday("alice@example.com", "2026-01-02"), 7);
}

TEST_F(DevServerStore, SaveAndLoadKeepEverything) {
  // A fixed whole second, so comparing CreatedAt does not hang on the clock or on how finely the
  // saved form keeps time.
  auto t = json::Time::fromSystem(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  const auto& a = store.addDevice("Alice@Example.com", "laptop", key(), t);
  std::string aid = a.ID;
  const auto& a2 = store.addDevice("alice@example.com", "desk", key(), t);
  std::string a2id = a2.ID;
  store.claim("alice@example.com", "site");
  store.revoke("alice@example.com", a2id);
  store.addUsage("alice@example.com", 42, "2026-01-01");

  Store back(2);
  ASSERT_FALSE(back.load(store.save()));
  // Comparing the saved text covers what save() writes; the checks below go through the accessors.
  EXPECT_EQ(back.save(), store.save());
  ASSERT_NE(back.device(aid), nullptr);
  EXPECT_EQ(back.device(aid)->Email, "alice@example.com");
  EXPECT_EQ(back.device(aid)->CreatedAt, t);
  EXPECT_TRUE(back.device(a2id)->Revoked);
  ASSERT_NE(back.ownerOf("site"), nullptr);
  EXPECT_EQ(*back.ownerOf("site"), "alice@example.com");
  EXPECT_EQ(back.usageToday("alice@example.com", "2026-01-01"), 42);
}

TEST_F(DevServerStore, LoadRefusesBrokenState) {
  for (std::string bad : {
           "not json",
           R"({"accounts":[{"email":"a@b.c","names":["x"]}]})",                            // invalid name
           R"({"accounts":[{"email":"a@b.c","names":["abc"]},{"email":"d@e.f","names":["abc"]}]})",  // held twice
           R"({"devices":[{"id":"d1","email":"a@b.c","public_key":"AAAA"}]})",               // short key
       }) {
    Store s(2);
    // Something to lose: with an empty store, a load that wiped it before failing would go
    // unnoticed.
    s.addDevice("keep@example.com", "k", key(), json::Time::now());
    EXPECT_TRUE(s.load(bad)) << bad;
    EXPECT_EQ(s.devicesOf("keep@example.com").size(), 1u) << "a failed load changed the store";
  }
}

TEST(DevServerTokenBucket, SharesTheRateAndRefills) {
  using Clock = detail::TokenBucket::Clock;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto t0 = Clock::time_point{} + 1h;
  detail::TokenBucket b(1000, t0);
  EXPECT_EQ(b.debt(t0), Clock::duration::zero());  // a second's burst is at hand
  // 1000 at hand less 600 leaves 400, so nothing is owed.
  b.take(600, t0);
  EXPECT_EQ(b.debt(t0), Clock::duration::zero());
  // 400 less 600 is 200 below zero, which at 1000 a second takes 200 ms to earn back.
  b.take(600, t0);  // sent: the next bytes wait off the debt
  EXPECT_EQ(duration_cast<milliseconds>(b.debt(t0)), 200ms);
  // 0.5 s later the debt of 200 is paid and 300 more have come.
  EXPECT_EQ(b.debt(t0 + 500ms), Clock::duration::zero());
  b.take(300, t0 + 500ms);
  // Idle time refills to one second's worth, no more.
  b.take(1001, t0 + 60s);
  // A minute would bring 60000, but the cap is 1000; taking 1001 leaves 1 owed, or 1 ms.
  EXPECT_EQ(duration_cast<milliseconds>(b.debt(t0 + 60s)), 1ms);
}

TEST(DevServerUsageDay, TheDayTurnsAtUTCMidnight) {
  struct Case {
    std::int64_t unix;
    const char* day;
  } cases[] = {
      {1767225599, "2025-12-31"},  // 23:59:59 UTC
      {1767225600, "2026-01-01"},  // 00:00:00 UTC
      {1709164800, "2024-02-29"},  // leap day
      {0, "1970-01-01"},
  };
  for (const auto& c : cases) {
    auto t = json::Time::fromSystem(std::chrono::system_clock::time_point(std::chrono::seconds(c.unix)));
    EXPECT_EQ(utcDay(t), c.day) << c.unix;
  }
}

}  // namespace
}  // namespace pellowbank::devserver
