// The capture beside real forwarding: what each exchange keeps, its sizes,
// and that the bytes passed on stay exactly what was sent; then the store's
// bounds (count, bytes, clearing) driven through taps directly.
#include "tunnel/capture.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

#include "crypto/crypto.hpp"
#include "forward_rig.hpp"
#include "http_bytes.hpp"
#include "tunnel/exchange_detail.hpp"

namespace pellowbank::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeStream;
using testing::readCount;
using testing::readUntil;
using testing::send;
using testing::Task;
using testing::TestSite;
using tcp = asio::ip::tcp;

constexpr std::size_t KiB = 1024;

// Folds random bytes into the letters a to z, so a body can hold no blank line and a shifted or
// swapped piece shows up in a comparison. The cast to unsigned matters: byte 200 gives 200 % 26 =
// 18, an 's', while as a signed char it would give a negative remainder and fall below 'a'.
std::string randomText(std::size_t n) {
  auto b = crypto::randomBytes(n);
  std::string s(b.begin(), b.end());
  for (auto& c : s) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return s;
}

// Splits after the first blank line, at the same place as body(), so the two together give the
// message back. The message must contain a blank line: npos + 4 would wrap round to 3.
std::string head(std::string_view message) { return std::string(message.substr(0, message.find("\r\n\r\n") + 4)); }
std::string body(std::string_view message) { return std::string(message.substr(message.find("\r\n\r\n") + 4)); }

// Frames `content` in chunks of `piece` bytes, which must not be zero or the loop would not
// advance. "abcde" by 2 gives chunks of 2, 2 and 1, then the closing zero chunk. For 200 KiB by
// 10000 that is 20 full chunks and one of 4800; each costs 8 bytes of framing and the end 5, so
// 204800 bytes become 204973.
std::string chunked(std::string_view content, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); i += piece) {
    auto part = content.substr(i, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + std::string(part) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Sends one exchange at a time through the forwarder, between a fake visitor's stream and a real
// local site, then looks up what the store kept by the id in the request event. The raw bytes at
// both ends are compared as well, so capturing is shown not to alter the traffic.
class Capture : public testing::ForwardingTest {
 protected:
  void SetUp() override { capture = std::make_shared<CaptureStore>(); }

  // Forwards `request` to a site that reads it whole, sends `answer` and
  // closes; checks the bytes passed on both ways.
  ExchangeSnapshot forward(const std::string& request, const std::string& answer) {
    // Needed because one test calls this many times: old events would break the count of one
    // below, and an io_context that has stopped does no work until it is restarted.
    events.clear();
    io.restart();
    std::string seen;
    TestSite site(io, [&](tcp::socket s) -> Task<void> {
      // Reads by byte count and does not parse, so the site's view does not depend on how the
      // request is framed.
      seen = co_await readCount(s, request.size());
      co_await send(s, answer);
      s.close();
    });
    run(site.addr(), [&](FakeStream& st) -> Task<void> {
      // Large requests arrive in several pieces: 1 MiB plus its head takes eleven pushes of up to
      // 100 KiB.
      for (std::size_t i = 0; i < request.size(); i += 100 * KiB) st.push(std::string_view(request).substr(i, 100 * KiB));
      co_await st.waitClosed(8s);
      site.stop();
      st.finish();
    });
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print a megabyte of body.
    EXPECT_TRUE(seen == request) << "the site got other bytes";
    EXPECT_TRUE(stream->written() == answer) << "the visitor got other bytes";
    EXPECT_EQ(events.size(), 1u);
    auto kept = events.empty() ? std::nullopt : capture->snapshot(events[0].Id);
    EXPECT_TRUE(kept);
    // An empty snapshot stands in when nothing was kept, so the caller's checks fail one by one
    // instead of reading an empty optional.
    return kept.value_or(ExchangeSnapshot{});
  }
};

// Each kind of exchange: the heads kept whole, each body's prefix as sent
// (a request body whole up to 256 KiB, else 64 KiB; an answer's first
// 64 KiB), every byte counted, and the sizes the detail gives.
TEST_F(Capture, KeepsPrefixesAndWholeSizesOfEachKindOfExchange) {
  // The two sizes fall on different sides of the limits: 1 MiB is over both, while 200 KiB is kept
  // whole as a request body (up to 256 KiB) but cut as an answer (64 KiB).
  const std::string big = randomText(1 << 20), mid = randomText(200 * KiB);
  const std::string json = R"({"a":[1,2],"b":"c"})";
  // For chunked bodies kept whole, the sizes are those of the content without framing: "hello" and
  // " world" make 11, "Wiki" and "pedia" make 9. A HEAD answer has size 0 although its
  // Content-Length says 1234.
  struct Case {
    const char* name;
    std::string request, answer;
    std::uint64_t requestSize, answerSize;
    bool requestWhole, answerWhole;
    const char* answerKind;
  } cases[] = {
      {"content length", "POST /hook?a=1 HTTP/1.1\r\nHost: x.example\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(json.size()) + "\r\n\r\n" + json,
       "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nsaved", json.size(), 5, true, true,
       "text"},
      {"chunked both ways",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\nX-T: 1\r\n\r\n", 11, 9,
       true, true, "text"},
      {"ended by the close", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", 0,
       13, true, true, "text"},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 0, 0, true, true,
       "empty"},
      {"204", "DELETE /x HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", 0, 0, true, true, "empty"},
      {"304", "GET /x HTTP/1.1\r\nIf-None-Match: \"v1\"\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", 0, 0,
       true, true, "empty"},
      {"upload kept whole", "PUT /mid HTTP/1.1\r\nContent-Length: " + std::to_string(mid.size()) + "\r\n\r\n" + mid,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", mid.size(), 0, true, true, "empty"},
      {"large upload", "PUT /up HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", big.size(), 2, false, true, "text"},
      {"large download", "GET /down HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 0, big.size(), true, false,
       "text"},
      // Chunked and not kept whole: the size is the bytes that went, framing included.
      {"large chunked download", "GET /chunks HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(mid, 10000), 0, chunked(mid, 10000).size(), true,
       false, "text"},
      {"gzip", "GET /api HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(testing::gzipOf(json).size()) + "\r\n\r\n" + testing::gzipOf(json),
       0, testing::gzipOf(json).size(), true, true, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeSnapshot s = forward(c.request, c.answer);
    const std::string requestBody = body(c.request), answerBody = body(c.answer);
    EXPECT_EQ(s.request.head, head(c.request));
    // A request body over the limit falls back to the shorter prefix, not to the limit itself: 1
    // MiB leaves 64 KiB, not 256.
    EXPECT_TRUE(s.request.body == (requestBody.size() <= 256 * KiB ? requestBody : requestBody.substr(0, 64 * KiB)));
    EXPECT_EQ(s.answer.head, head(c.answer));
    EXPECT_TRUE(s.answer.body == answerBody.substr(0, 64 * KiB));
    // These totals are wire bytes, head and framing included, and go on counting past the kept
    // prefix; the detail's sizes below are about the body.
    EXPECT_EQ(s.request.bytes, c.request.size());
    EXPECT_EQ(s.answer.bytes, c.answer.size());
    EXPECT_EQ(s.state, ExchangeState::Done);
    EXPECT_EQ(s.answerEnd, AnswerEnd::SiteClosed);

    ExchangeDetail d = exchangeDetail(s, {.port = 3000});
    EXPECT_EQ(d.Request.Body.Size, c.requestSize);
    EXPECT_EQ(d.Request.Body.Complete, c.requestWhole);
    // Replaying follows the request body alone: a large download can still be replayed, a large
    // upload that was cut cannot.
    EXPECT_EQ(d.Replayable, c.requestWhole);
    ASSERT_TRUE(d.Answer);
    EXPECT_EQ(d.Answer->Body.Size, c.answerSize);
    EXPECT_EQ(d.Answer->Body.Complete, c.answerWhole);
    EXPECT_EQ(d.Answer->Body.Kind, c.answerKind);
    EXPECT_EQ(d.Answer->Body.Note, c.answerWhole ? "" : "truncated");
    EXPECT_GE(*d.StatusMs, 0.0);
    EXPECT_GE(*d.TotalMs, *d.StatusMs);
  }
  EXPECT_LE(capture->keptBytes(), CaptureLimits{}.totalBytes);
}

// After a 101 the tap counts frames each way, whatever pieces they come in;
// the bytes still pass unchanged.
TEST_F(Capture, WebSocketUpgradeCountsMessagesEachWay) {
  using testing::wsFrame;
  const std::string request = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string handshake = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string toVisitor = wsFrame(1, "hello") + wsFrame(2, std::string(300, 'x'));
  // "hi"; "ab" + "cd" in two fragments with a ping between; the close.
  const std::string toSite = wsFrame(1, "hi", true, true) + wsFrame(1, "ab", false, true) +
                             wsFrame(9, "p", true, true) + wsFrame(0, "cd", true, true) + wsFrame(8, "", true, true);
  std::string seen;
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    seen = co_await readUntil(s, "\r\n\r\n");
    // The handshake and the first frames leave in one send, so the tap has to find the end of the
    // head inside a read and start counting frames right there.
    co_await send(s, handshake + toVisitor);
    seen += co_await readCount(s, toSite.size());
    s.close();
  });
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    st.push(request);
    // Leaves time for the 101 to come back before the first frame goes out, as a WebSocket client
    // waits for it.
    co_await asio::steady_timer(io, 50ms).async_wait(asio::use_awaitable);
    for (char c : toSite.substr(0, 9)) {  // a frame header split byte by byte
      st.push(std::string(1, c));
      // The pause lets the forwarder take a byte before the next is pushed, so they are less
      // likely to be read as one piece.
      co_await asio::steady_timer(io, 1ms).async_wait(asio::use_awaitable);
    }
    st.push(toSite.substr(9));
    co_await st.waitClosed(5s);
    site.stop();
    st.finish();
  });
  EXPECT_EQ(seen, request + toSite);
  EXPECT_EQ(stream->written(), handshake + toVisitor);
  ASSERT_EQ(events.size(), 1u);
  auto s = capture->snapshot(events[0].Id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->upgraded);
  EXPECT_EQ(s->answer.head, handshake);
  // Frames are counted but not kept, so the body stays empty although bytes followed the head.
  EXPECT_EQ(s->answer.body, "");
  ExchangeDetail d = exchangeDetail(*s, {.port = 3000});
  ASSERT_TRUE(d.WebSocket);
  // "hi" is one message and the fragments "ab" and "cd" make the second, 2 + 4 = 6 bytes. The ping
  // between the fragments neither ends that message nor counts, and nor does the close frame.
  EXPECT_EQ(d.WebSocket->ToSite.Messages, 2u);
  EXPECT_EQ(d.WebSocket->ToSite.Bytes, 6u);
  EXPECT_EQ(d.WebSocket->ToVisitor.Messages, 2u);
  // Payload only: 5 bytes of "hello" and 300 of 'x', without the frame headers.
  EXPECT_EQ(d.WebSocket->ToVisitor.Bytes, 305u);
  EXPECT_EQ(d.Answer->Status, 101);
  EXPECT_EQ(d.Answer->Body.Kind, "empty");
}

// A failed exchange is kept with its failure; capture off keeps nothing,
// and the request event still gets its id.
TEST_F(Capture, FailuresAreKeptAndCaptureOffKeepsNothing) {
  const LocalSite closed = testing::closedSite(io);
  run(closed, [&](FakeStream& st) -> Task<void> {
    st.push("POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1");
    co_await st.waitClosed(8s);
    st.finish();
  });
  // The request event is reported even though no site answered, and its id finds the failed
  // exchange.
  ASSERT_EQ(events.size(), 1u);
  auto s = capture->snapshot(events[0].Id);
  ASSERT_TRUE(s);
  ExchangeDetail d = exchangeDetail(*s, closed);
  EXPECT_EQ(d.State, "failed");
  EXPECT_EQ(d.Failure, "502 local site unreachable");
  EXPECT_FALSE(d.Answer);  // our own 502 is not the site's answer
  EXPECT_EQ(d.Request.Body.Kind, "text");

  const std::uint64_t first = events[0].Id;
  // Switching capture off also drops what was already kept: the failed exchange was in the store
  // until now, yet the count at the end is zero.
  capture->setEnabled(false);
  events.clear();
  io.restart();
  run(closed, [&](FakeStream& st) -> Task<void> {
    st.push("GET / HTTP/1.1\r\n\r\n");
    co_await st.waitClosed(8s);
    st.finish();
  });
  ASSERT_EQ(events.size(), 1u);
  // Ids go on rising while capture is off, so an exchange kept later cannot share an id with this
  // one.
  EXPECT_GT(events[0].Id, first);
  EXPECT_FALSE(capture->snapshot(events[0].Id));
  EXPECT_EQ(capture->count(), 0u);
}

// ---- the store through taps ----

std::shared_ptr<ExchangeTap> begin(CaptureStore& store, std::uint64_t id) {
  // Gives null while the store is switched off, so a tap has to be checked before use wherever
  // that can happen.
  return store.begin(id, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
}

// With 150 exchanges and room for 100, ids 51 to 150 stay, so 50 is the newest one dropped. The
// callback still fires 150 times, because it runs as each exchange ends, whether or not that
// exchange is pushed out later.
TEST(CaptureStore, KeepsTheLastHundredAndDropsUnreported) {
  CaptureStore store;
  std::vector<std::uint64_t> ended;
  store.onEnded([&](std::uint64_t id) { ended.push_back(id); });
  for (std::uint64_t id = 1; id <= 150; ++id) {
    auto tap = begin(store, id);
    tap->request("GET /" + std::to_string(id) + " HTTP/1.1\r\n\r\n");
    tap->end(true, false, "", AnswerEnd::SiteClosed);
  }
  EXPECT_EQ(store.count(), 100u);
  EXPECT_FALSE(store.snapshot(50));
  EXPECT_TRUE(store.snapshot(51));
  EXPECT_EQ(store.snapshot(150)->request.head, "GET /150 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ended.size(), 150u);

  auto silent = begin(store, 151);
  silent->request("GET /never-reported");
  // With false as the first argument the exchange is discarded at its end: no snapshot is left and
  // the callback does not run.
  silent->end(false, false, "", AnswerEnd::Open);
  EXPECT_FALSE(store.snapshot(151));
  EXPECT_EQ(ended.size(), 150u);

  store.clear();
  EXPECT_EQ(store.count(), 0u);
  // Clearing has to give back the byte count too, or later exchanges would be measured against
  // room that nothing uses.
  EXPECT_EQ(store.keptBytes(), 0u);
  store.setEnabled(false);
  EXPECT_FALSE(begin(store, 152));
  store.setEnabled(true);
  EXPECT_TRUE(begin(store, 153));
}

// A head that comes in one read with much of the body costs its own size,
// not the read's.
TEST(CaptureStore, AHeadCostsItsOwnSize) {
  CaptureStore store;
  auto tap = begin(store, 1);
  const std::string head = "GET /file HTTP/1.1\r\n\r\n";
  tap->request(head);
  tap->status("HTTP/1.1 200 OK\r\n");
  // Head and 128 KiB of body come in one call. If the kept head held on to that whole piece, the
  // cost would pass 128 KiB; the bound below allows 64 KiB of body and 4 KiB for the heads and the
  // bookkeeping.
  tap->answer("HTTP/1.1 200 OK\r\nContent-Length: 131072\r\n\r\n" + std::string(128 * KiB, 'x'));
  tap->end(true, false, "", AnswerEnd::SiteClosed);
  EXPECT_LT(store.keptBytes(), 64 * KiB + 4 * KiB);
  EXPECT_EQ(store.snapshot(1)->answer.body.size(), 64 * KiB);
}

// 10,000 exchanges of large bodies: the store stays within its byte cap
// (counted, and as the heap sees it) and under its count.
// The thread sanitizer looks for races, which the count does not change:
// there a tenth of the exchanges, still twenty times the store's room.
#ifdef __SANITIZE_THREAD__
constexpr std::uint64_t kExchanges = 2000;
#else
constexpr std::uint64_t kExchanges = 10000;
#endif

TEST(CaptureStore, StaysUnderTheCapAcrossTenThousandExchanges) {
  // Taken before the store exists, so the later difference covers what the store allocates as well
  // as the bytes it counts itself. The figure is for the whole process, hence the extra 1 MiB
  // allowed at the end.
  const std::size_t heapBefore = mallinfo2().uordblks;
  {
    CaptureStore store;
    // One 16 KiB piece serves for all bodies: seven make the 114688 bytes the request announces,
    // six the 98304 of the answer.
    const std::string chunk = randomText(16 * KiB);
    const std::string requestHead = "POST /upload HTTP/1.1\r\nContent-Length: 114688\r\n\r\n";
    const std::string answerHead = "HTTP/1.1 200 OK\r\nContent-Length: 98304\r\n\r\n";
    std::size_t most = 0;
    for (std::uint64_t id = 1; id <= kExchanges; ++id) {
      auto tap = begin(store, id);
      tap->request(requestHead);
      for (int i = 0; i < 7; ++i) tap->request(chunk);  // 112 KiB: kept whole
      tap->status("HTTP/1.1 200 OK\r\n");
      tap->answer(answerHead);
      for (int i = 0; i < 6; ++i) tap->answer(chunk);  // 96 KiB: the first 64 kept
      tap->end(true, false, "", AnswerEnd::SiteClosed);
      // Sampled after each exchange, since a peak in the middle of the run would not show in the
      // final figure.
      most = std::max(most, store.keptBytes());
      ASSERT_LE(store.count(), 100u);
    }
    EXPECT_LE(most, CaptureLimits{}.totalBytes);
    // Each exchange keeps 112 + 64 = 176 KiB of body, so fifty of them hold 8800 KiB: making room
    // must not throw out more than it has to.
    EXPECT_GE(store.count(), 50u);  // the cap binds, but not needlessly
    // The newest exchange has to survive with its bodies as full as the limits allow; room is made
    // at the expense of older ones.
    auto last = store.snapshot(kExchanges);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->request.body.size(), 112 * KiB);
    EXPECT_EQ(last->answer.body.size(), 64 * KiB);
    EXPECT_EQ(last->answer.bytes, 98304u + answerHead.size());
    const std::size_t heapAfter = mallinfo2().uordblks;
    // The sizes are unsigned, so a heap that shrank counts as zero growth instead of wrapping to a
    // huge number.
    EXPECT_LE(heapAfter > heapBefore ? heapAfter - heapBefore : 0, CaptureLimits{}.totalBytes + (1u << 20));
  }
}

// Frames counted whatever the pieces, their lengths in every form.
TEST(CaptureStore, CountsFramesSplitAnywhere) {
  using testing::wsFrame;
  // The lengths use the three forms of a frame header: 1 fits the 7-bit field, 200 needs the
  // 16-bit one and 70000 the 64-bit one. The pong is a control frame, so three messages count,
  // with 70201 bytes of payload.
  const std::string frames =
      wsFrame(1, "a") + wsFrame(2, std::string(200, 'b')) + wsFrame(10, "pong") + wsFrame(2, std::string(70000, 'c'));
  // Single bytes split every header, and sevens cut at shifting places. The last size is 36 bytes
  // short of the full answer, so its first piece holds the head and nearly all the frames, and the
  // second piece holds the rest.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, frames.size()}) {
    SCOPED_TRACE(piece);
    CaptureStore store;
    auto tap = begin(store, 1);
    tap->request("GET /ws HTTP/1.1\r\n\r\n");
    // The status line is given here and again at the start of the answer's bytes; the total
    // checked below equals the answer's size, so it must not count twice.
    tap->status("HTTP/1.1 101 Switching Protocols\r\n");
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + frames;
    for (std::size_t i = 0; i < answer.size(); i += piece) tap->answer(std::string_view(answer).substr(i, piece));
    tap->end(true, false, "", AnswerEnd::SiteClosed);
    auto s = store.snapshot(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->answer.wsMessages, 3u);
    EXPECT_EQ(s->answer.wsBytes, 1u + 200u + 70000u);
    EXPECT_EQ(s->answer.bytes, answer.size());
  }
}

}  // namespace
}  // namespace pellowbank::tunnel
