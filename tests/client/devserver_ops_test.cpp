// The account operations against the development server, which checks every
// signature over the target exactly as it arrives: a wrong canonical message
// or a wrongly escaped target fails here as "auth_failed".
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "client/account.hpp"
#include "client/api.hpp"
#include "loopback.hpp"
#include "support/quiet_devserver.hpp"
#include "support/temp_home.hpp"
#include "tunnel/supervisor.hpp"

namespace pellowbank::client {
namespace {

using namespace std::chrono_literals;

using pellowbank::testing::Discard;

// Stands in for the host name lookup during each test, so a login registers its device as "laptop"
// on whatever machine the tests run.
Result<std::string> laptop() { return std::string("laptop"); }

// Every test gets a fresh home directory, server and io_context. The server and the client calls
// share `io` on one thread, so the server can only answer while run() is driving that context.
class AccountAgainstDevServer : public pellowbank::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    previousHostName = setHostNameForTesting(&laptop);
    server = std::make_unique<devserver::DevServer>(io, pellowbank::testing::quietDevServer());
    ASSERT_FALSE(server->start());
  }
  void TearDown() override {
    // The order matters. The server is stopped first, then the context runs once more so that
    // handlers ended by the stop can finish while the server object still exists.
    server->stop();
    // An io_context that was stopped or ran out of work stays stopped, and run_for would then
    // return at once without running a handler.
    io.restart();
    io.run_for(1s);
    setHostNameForTesting(previousHostName);
    TempHome::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    // runFor yields nothing when the coroutine does not finish. ASSERT macros need a void
    // function, so this throws instead and the framework reports the exception as a failure.
    auto r = pellowbank::testing::runFor(io, std::move(aw));
    if (!r) throw std::runtime_error("did not finish");
    return std::move(*r);
  }

  // Each call registers another device, even for an email that has logged in before. The result is
  // null on failure, so callers assert on it before use.
  IdentityPtr login(const std::string& email) {
    auto r = run(Login(Context::Background(), server->apiURL(), "dev:" + email));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }

  // Claims `name` for the identity's account the way names are claimed: by
  // opening a tunnel, which is closed again once it is up.
  void claim(const IdentityPtr& id, const std::string& name) {
    auto ctx = Context::Background().child();
    bool ready = false;
    auto onEvent = [&](tunnel::Event e) {
      if (e.Kind == tunnel::EventOnline) {
        ready = true;
        // Run would otherwise keep the tunnel open. Cancelling the child context ends it, and Run
        // reports this as no error, so `ready` is what proves that the tunnel came up.
        ctx.cancel();
      }
    };
    tunnel::RunHooks hooks{.callback = onEvent, .debug = std::make_shared<Discard>()};
    auto err = run(tunnel::Run(ctx, id, {.name = name, .site = {.port = 9}}, hooks));
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(ready);
  }

  // Null when the error carries no APIError, for example a plain connection failure, so tests
  // assert on the pointer before they read Code or Status.
  static const APIError* apiErr(const Error& e) { return e.find<APIError>(); }

  // Declared before `server`, which holds on to it: members are destroyed in reverse order, so the
  // context outlives the server.
  boost::asio::io_context io;
  std::unique_ptr<devserver::DevServer> server;
  HostNameFn previousHostName = nullptr;
};

// The two logins spell the email with different case, yet they must land on one account with two
// devices and the lower-case address.
TEST_F(AccountAgainstDevServer, MeListsTheAccountAndMarksTheCallingDevice) {
  auto first = login("Alice@Example.test");
  auto second = login("alice@example.test");
  ASSERT_TRUE(first && second);
  auto me = run(Me(Context::Background(), first));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->Email, "alice@example.test");
  EXPECT_EQ(me->Domain, "localhost");
  EXPECT_EQ(me->MaxNames, 3);
  ASSERT_TRUE(me->Devices);
  ASSERT_EQ(me->Devices->size(), 2u);
  for (const auto& d : *me->Devices) {
    EXPECT_EQ(d.Name, "laptop");
    // Both sides are booleans: the caller's device must have Current true and the other one false,
    // so marking both or neither fails.
    EXPECT_EQ(d.Current, d.ID == first->DeviceID) << d.ID;
  }
}

TEST_F(AccountAgainstDevServer, NameChecksWithEscapedTargetsVerify) {
  auto alice = login("alice@example.test");
  auto bob = login("bob@example.test");
  ASSERT_TRUE(alice && bob);
  // Bob has to hold the name before Alice asks, otherwise "bobsite" would come back as available.
  claim(bob, "bobsite");
  struct Case {
    std::string name;
    bool available;
    std::string code;
  } cases[] = {
      {"my-site", true, ""},
      {"bobsite", false, "name_taken"},
      {"www", false, "name_reserved"},
      {"ab", false, "name_invalid"},
      // Characters that must be escaped in the query: the server checks the
      // signature over the escaped target, then the rule.
      {"a b+c&d=e", false, "name_invalid"},
      {"s\xc3\xa4yt/%?#", false, "name_invalid"},
  };
  for (const auto& c : cases) {
    auto check = run(CheckName(Context::Background(), alice, c.name));
    // An unavailable name is still a successful call, with the reason in Code. A refused signature
    // would be an error and stop the test here.
    ASSERT_TRUE(check) << c.name << ": " << check.error().text();
    // The server echoes the name it decoded, so equality shows that "a b+c&d=e" survived escaping
    // as one value and was not cut at the '&'.
    EXPECT_EQ(check->Name, c.name);
    EXPECT_EQ(check->Available, c.available) << c.name;
    EXPECT_EQ(check->Code, c.code) << c.name;
    if (c.code == "name_taken") {
      EXPECT_TRUE(check->Suggestions && !check->Suggestions->empty());
    }
  }
}

TEST_F(AccountAgainstDevServer, ReleaseNameFreesItAndEscapesThePathSegment) {
  auto alice = login("alice@example.test");
  auto bob = login("bob@example.test");
  ASSERT_TRUE(alice && bob);
  claim(bob, "bobsite");
  auto me = run(Me(Context::Background(), bob));
  ASSERT_TRUE(me && me->Names);
  // The tunnel that claimed the name is already closed, so this also shows that a name stays with
  // its account while no tunnel is up.
  EXPECT_EQ(*me->Names, std::vector<std::string>{"bobsite"});

  // Another account's name, and one with characters the path escapes: refused
  // by the server's rules, not by its signature check.
  for (std::string name : {"bobsite", "a b/c?d"}) {
    // A name held by Bob gives Alice the same "not_found" as a name that nobody holds.
    auto e = run(ReleaseName(Context::Background(), alice, name));
    ASSERT_TRUE(apiErr(e)) << name << ": " << e.text();
    EXPECT_EQ(apiErr(e)->Code, "not_found") << name;
  }

  // The same change twice in a row (a script's two commands): the server's
  // own answer both times, never a refusal of a replayed signature.
  for (int i = 0; i < 2; ++i) {
    auto e = run(ReleaseName(Context::Background(), alice, "never-held"));
    ASSERT_TRUE(apiErr(e)) << i << ": " << e.text();
    EXPECT_EQ(apiErr(e)->Code, "not_found") << i;
  }

  // This comes last because the refusal above needs Bob to hold the name still. An Error that
  // converts to false means success.
  auto released = run(ReleaseName(Context::Background(), bob, "bobsite"));
  EXPECT_FALSE(released) << released.text();
  // Alice asks rather than Bob, to show that the name is free for other accounts too.
  auto check = run(CheckName(Context::Background(), alice, "bobsite"));
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_TRUE(check->Available);
}

// Three devices of one account take separate roles: the first revokes and survives, the second is
// revoked by it, and the third signs itself out.
TEST_F(AccountAgainstDevServer, RevokedAndSignedOutDevicesAreRefused) {
  auto first = login("alice@example.test");
  auto second = login("alice@example.test");
  auto third = login("alice@example.test");
  ASSERT_TRUE(first && second && third);

  auto unknown = run(RevokeDevice(Context::Background(), first, "no-such-device"));
  ASSERT_TRUE(apiErr(unknown)) << unknown.text();
  EXPECT_EQ(apiErr(unknown)->Code, "not_found");

  auto revoked = run(RevokeDevice(Context::Background(), first, second->DeviceID));
  EXPECT_FALSE(revoked) << revoked.text();
  // The second identity still has its key in memory and can sign, so the refusal comes from the
  // server's record of the device.
  auto me = run(Me(Context::Background(), second));
  ASSERT_FALSE(me);
  ASSERT_TRUE(apiErr(me.error())) << me.error().text();
  EXPECT_EQ(apiErr(me.error())->Code, "device_revoked");

  // Logout revokes this device and deletes identity.json.
  auto path = IdentityPath();
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::filesystem::exists(*path));
  auto out = run(Logout(Context::Background(), third));
  EXPECT_FALSE(out) << out.text();
  EXPECT_FALSE(std::filesystem::exists(*path));
  // The identity object outlives its deleted file, so this call shows that Logout also told the
  // server and did not merely clean up locally.
  auto after = run(Me(Context::Background(), third));
  ASSERT_FALSE(after);
  ASSERT_TRUE(apiErr(after.error()));
  EXPECT_EQ(apiErr(after.error())->Code, "device_revoked");

  auto still = run(Me(Context::Background(), first));
  ASSERT_TRUE(still) << still.error().text();
  ASSERT_TRUE(still->Devices);
  // Three logins less one revoked and one signed out leave one: revoked devices are dropped from
  // the list, not kept with a mark.
  EXPECT_EQ(still->Devices->size(), 1u);
}

TEST_F(AccountAgainstDevServer, AKeyTheServerDoesNotKnowIsRefused) {
  auto alice = login("alice@example.test");
  ASSERT_TRUE(alice);
  auto key = newIdentityKey();
  ASSERT_TRUE(key);
  // Server, device and email are Alice's real ones and only the key differs, so nothing but the
  // signature can cause the refusal. Moving privateKey leaves sealedSeed intact, since they are
  // separate members.
  auto forged = std::make_shared<const Identity>(alice->Server, alice->DeviceID, alice->Email, key->sealedSeed,
                                                 std::move(key->privateKey));
  auto me = run(Me(Context::Background(), forged));
  ASSERT_FALSE(me);
  ASSERT_TRUE(apiErr(me.error())) << me.error().text();
  // The device ID is known and not revoked, so the code is "auth_failed" and not "device_revoked".
  EXPECT_EQ(apiErr(me.error())->Code, "auth_failed");
  EXPECT_EQ(apiErr(me.error())->Status, 401);
}

}  // namespace
}  // namespace pellowbank::client
