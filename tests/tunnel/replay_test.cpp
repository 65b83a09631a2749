// Sending a kept request again to a local site: as kept and edited, bytes
// exact, ended by the answer's framing while the site keeps the connection;
// captured and reported as a replay; and what is refused.
#include "tunnel/replay.hpp"

#include <gtest/gtest.h>

#include "support/coro_test.hpp"
#include "support/local_site.hpp"
#include "tunnel/exchange_detail.hpp"

namespace pellowbank::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Task;
using tcp = asio::ip::tcp;

// The body is 7 bytes, as its Content-Length says, so an exchange kept from this is whole and can
// be replayed without an edit.
const std::string kOriginal =
    "POST /hook?a=1 HTTP/1.1\r\nHost: pub.example\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";

// The exchange `id` kept in `store` from these bytes.
ExchangeSnapshot keep(CaptureStore& store, std::uint64_t id, const std::string& request) {
  // The tap is fed in the order of a live exchange: the request's bytes, the status line, the
  // answer's bytes, then the end. The answer is the same for each caller; only the request decides
  // whether the kept body is whole.
  auto tap = store.begin(id, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  tap->request(request);
  tap->status("HTTP/1.1 200 OK\r\n");
  tap->answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  tap->end(true, false, "", AnswerEnd::SiteClosed);
  return *store.snapshot(id);
}

// The loop serves both the test's site and the replay. send blocks until the replay has ended or
// time is up, so a test can read events, store and what its site received right after it.
class Replay : public ::testing::Test {
 protected:
  // Runs replay to `site`, recording events; gives its result.
  Result<std::uint64_t> send(const LocalSite& site, std::string request, std::uint64_t of,
                             std::chrono::nanoseconds limit = 30s) {
    // Stays empty when the coroutine does not finish in the 10 s given to runOn, and the caller
    // then gets "did not end". The default limit of 30 s is longer, so a replay that hangs is not
    // taken for one that reached its own limit.
    std::optional<Result<std::uint64_t>> out;
    LocalDialer dialer(site);
    EventCallback record = [this](Event ev) { events.push_back(std::move(ev)); };
    testing::runOn(
        io,
        [&]() -> Task<void> {
          auto r = co_await replay(dialer, store, record, std::move(request), of, limit);
          out.emplace(std::move(r));
        },
        10s);
    return out.value_or(Error::New("did not end"));
  }
  asio::io_context io;
  CaptureStore store;
  std::vector<Event> events;
};

// The site answers (an interim 100 first, then chunked), and keeps the
// connection open: the replay ends with the answer all the same.
TEST_F(Replay, SendsAsKeptAndEditedAndEndsWithTheAnswer) {
  std::vector<std::string> got;
  // Picked by the number of requests read so far: the first takes index 0, the second index 1.
  const std::string answers[] = {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"};
  testing::TestSite site(io, [&](tcp::socket s) -> Task<void> {
    got.push_back(co_await testing::readRequest(s));
    co_await testing::send(s, answers[(got.size() - 1) % 2]);
    co_await testing::readAll(s);  // keep-alive: the replay closes
  });
  auto original = keep(store, 1000, kOriginal);
  auto asKept = replayRequest(original, std::nullopt);
  ASSERT_TRUE(asKept);
  EXPECT_EQ(*asKept, kOriginal);

  const auto start = std::chrono::steady_clock::now();
  auto id = send(site.addr(), *asKept, 1000);
  ASSERT_TRUE(id) << id.error().text();
  // Far below the 30 s limit: the replay ended on Content-Length: 5, while the site was still
  // reading.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kOriginal);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Id, *id);
  EXPECT_TRUE(events[0].Replay);
  EXPECT_EQ(events[0].Method, "POST");
  EXPECT_EQ(events[0].Path, "/hook?a=1");
  EXPECT_EQ(events[0].Status, "100 Continue");  // the first status line, as forwarding reports it
  auto made = store.snapshot(*id);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->replayOf, 1000u);
  ExchangeDetail d = exchangeDetail(*made, site.addr());
  EXPECT_EQ(d.ReplayOf, 1000u);
  EXPECT_EQ(d.State, "done");
  ASSERT_TRUE(d.Answer);
  // The detail passes over the interim 100, which the event reported, and shows the final answer.
  EXPECT_EQ(d.Answer->Status, 200);
  EXPECT_EQ(d.Answer->Body.Text, "fresh");

  // The framing headers given here do not fit the body. The request gets the real length, 6 bytes
  // since c3 a9 counts as two, in the place of 999, and loses Transfer-Encoding; the other headers
  // keep their order.
  ReplayEdit edit{.method = "PATCH",
                  .target = "/x?y=1",
                  .headers = {{"Host", "pub.example"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"},
                              {"X-A", "1"}},
                  .body = "h\xc3\xa9llo"};
  auto edited = replayRequest(original, edit);
  ASSERT_TRUE(edited);
  const std::string want = "PATCH /x?y=1 HTTP/1.1\r\nHost: pub.example\r\nContent-Length: 6\r\nX-A: 1\r\n\r\nh\xc3\xa9llo";
  EXPECT_EQ(*edited, want);
  auto second = send(site.addr(), *edited, 1000);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], want);
  // The chunk sizes and the closing 0 chunk are gone from the shown body.
  EXPECT_EQ(exchangeDetail(*store.snapshot(*second), site.addr()).Answer->Body.Text, "abc");
  site.stop();
}

TEST_F(Replay, RefusesWhatCannotBeSent) {
  // 1048576 bytes are declared but only 300 * 1024 = 307200 arrive, so the request cannot be sent
  // as kept. An edit brings its own body, which is why the next check succeeds on the same
  // exchange.
  auto partial = keep(store, 1, "PUT /up HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(300 * 1024, 'x'));
  EXPECT_EQ(replayRequest(partial, std::nullopt).error().text(), "body_incomplete");
  EXPECT_TRUE(replayRequest(partial, ReplayEdit{.method = "PUT", .target = "/up", .headers = {}, .body = "short"}));

  auto whole = keep(store, 2, kOriginal);
  // Each entry breaks one rule, in the method, the target or a header. The last value holds a line
  // break, which would start a header line of its own in the request.
  const ReplayEdit bad[] = {
      {.method = "GE T", .target = "/"},
      {.method = "", .target = "/"},
      {.method = "GET", .target = "/a b"},
      {.method = "GET", .target = ""},
      {.method = "GET", .target = "/", .headers = {{"X:Y", "1"}}},
      {.method = "GET", .target = "/", .headers = {{"", "1"}}},
      {.method = "GET", .target = "/", .headers = {{"X-A", "a\r\nInjected: 1"}}},
  };
  for (const auto& e : bad) EXPECT_EQ(replayRequest(whole, e).error().text(), "bad_arguments") << e.method << e.target;

  const LocalSite closed = testing::closedSite(io);
  auto r = send(closed, kOriginal, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local_unreachable");
  EXPECT_TRUE(events.empty());
  // Only the two exchanges kept above: a dial that fails adds none to the store and reports no
  // event.
  EXPECT_EQ(store.count(), 2u);
}

TEST_F(Replay, AnAnswerThatNeverComesEndsAtTheLimit) {
  testing::TestSite site(io, [&](tcp::socket s) -> Task<void> { co_await testing::readAll(s); });
  auto id = send(site.addr(), kOriginal, 1, 200ms);
  // Running out of time still gives an id, because the exchange was begun; the failure is told by
  // the event and the kept exchange instead.
  ASSERT_TRUE(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Failed);
  EXPECT_EQ(events[0].Status, "no answer in time");
  ExchangeDetail d = exchangeDetail(*store.snapshot(*id), site.addr());
  EXPECT_EQ(d.State, "failed");
  EXPECT_EQ(d.Failure, "no answer in time");
  EXPECT_FALSE(d.Answer);
  site.stop();
}

}  // namespace
}  // namespace pellowbank::tunnel
