// The byte stream over a message transport, against a scripted transport:
// which messages reach the session's reads, and how writes become messages.
#include <deque>
#include <string>
#include <vector>

#include "support/coro_test.hpp"
#include "yamux/message_conn.hpp"

namespace pellowbank::yamux {
namespace {

namespace asio = boost::asio;

// Drives MessageConn's readSome, write and writev through a subclass that plays the transport
// underneath. Reads draw on a queue of scripted messages by way of readPayload, and writes end up
// in a vector by way of writeMessage, so a test compares the bytes at one end with the messages at
// the other. Test bodies are coroutines that run() drives on an io_context made for that call,
// which keeps handlers of one case out of the next.
struct Message {
  std::string bytes;
  bool text = false;
};

// Hands out the scripted messages in pieces of at most the reader's buffer,
// then ErrEOF; records the messages written.
class ScriptedConn final : public MessageConn {
 public:
  explicit ScriptedConn(std::deque<Message> in) : in_(std::move(in)) {}

  std::vector<std::string> written;
  int refusals = 0;
  // Compared with the count of messages already recorded, so 1 lets the first through and fails
  // the second; -1 matches no count.
  int failWriteAt = -1;  // the message that fails to go out, if any

  void close() override {}

 private:
  asio::awaitable<Result<std::size_t>> readPayload(asio::mutable_buffer buf, bool& text) override {
    if (in_.empty()) co_return ErrEOF;
    auto& m = in_.front();
    // The flag comes with every piece of a message, not just the first, because the message stays
    // at the front until it is used up.
    text = m.text;
    auto n = std::min(buf.size(), m.bytes.size());
    asio::buffer_copy(buf, asio::buffer(m.bytes, n));
    // What was handed out is cut off, so the next call goes on from there: "abcdefg" through a
    // 3-byte buffer leaves as "abc", "def", "g". An empty message is popped as well, and shows up
    // as a read of 0 bytes.
    m.bytes.erase(0, n);
    if (m.bytes.empty()) in_.pop_front();
    co_return n;
  }

  asio::awaitable<Error> writeMessage(std::span<const asio::const_buffer> bufs) override {
    if (static_cast<int>(written.size()) == failWriteAt) co_return Error::New("write failed");
    std::string m;
    for (auto b : bufs) m.append(static_cast<const char*>(b.data()), b.size());
    written.push_back(std::move(m));
    co_return Error();
  }

  Error refuseText() override {
    ++refusals;
    return Error::New("text refused");
  }

  std::deque<Message> in_;
};

void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context ioc;
  testing::runOn(ioc, std::move(body), std::chrono::seconds(5));
}

// Everything the reader gets with a buffer of `chunk` bytes, and how it ended.
asio::awaitable<std::pair<std::string, std::string>> readAll(Conn& c, std::size_t chunk) {
  std::string got;
  std::string buf(chunk, '\0');
  // The bound turns a stream that keeps delivering into the result "no end" instead of an endless
  // loop.
  for (int i = 0; i < 100; ++i) {
    auto n = co_await c.readSome(asio::buffer(buf));
    if (!n) co_return std::pair{got, n.error().is(ErrEOF) ? std::string("EOF") : n.error().text()};
    // Zero bytes into a non-empty buffer means an empty message got through, which readSome has to
    // skip by itself.
    if (*n == 0) co_return std::pair{got, std::string("empty read")};
    got.append(buf, 0, *n);
  }
  co_return std::pair{got, std::string("no end")};
}

TEST(MessageConn, ReadsJoinBinaryPayloadsSkipEmptyMessagesAndRefuseText) {
  struct Case {
    const char* what;
    std::deque<Message> in;
    std::size_t chunk;
    std::string bytes, end;
    int refusals;
  };
  // The "cd" behind a text message must not show up in the bytes. The empty text message checks
  // that text is refused before emptiness is considered.
  const std::vector<Case> cases = {
      {"payloads run together", {{"ab"}, {"cde"}}, 16, "abcde", "EOF", 0},
      {"a message larger than the buffer", {{"abcdefg"}}, 3, "abcdefg", "EOF", 0},
      {"empty messages add nothing", {{""}, {"ab"}, {""}, {""}, {"c"}}, 16, "abc", "EOF", 0},
      {"a text message ends the stream", {{"ab"}, {"hi", true}, {"cd"}}, 16, "ab", "text refused", 1},
      {"an empty text message too", {{"", true}, {"cd"}}, 16, "", "text refused", 1},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      ScriptedConn conn(c.in);
      auto [bytes, end] = co_await readAll(conn, c.chunk);
      EXPECT_EQ(bytes, c.bytes) << c.what;
      EXPECT_EQ(end, c.end) << c.what;
      EXPECT_EQ(conn.refusals, c.refusals) << c.what;
    });
  }
}

TEST(MessageConn, AnEmptyBufferReadsNothingAndLeavesTheMessage) {
  run([&]() -> asio::awaitable<void> {
    ScriptedConn conn({{"ab"}});
    // With an empty buffer readPayload would return 0 and remove nothing, so a loop that skips
    // empty messages would spin; readSome has to answer without entering one.
    auto none = co_await conn.readSome(asio::mutable_buffer());
    CO_ASSERT_OK(none);
    EXPECT_EQ(*none, 0u);
    auto [bytes, end] = co_await readAll(conn, 16);
    EXPECT_EQ(bytes, "ab");
  });
}

TEST(MessageConn, WritesGoAsOneMessagePerRunAndStopAtTheFirstFailure) {
  run([&]() -> asio::awaitable<void> {
    const std::string header(12, 'h'), small(100, 's'), big(kMaxMessage, 'b');
    // By size: 12 + 100 + 12 = 124 bytes go first, then kMaxMessage bytes alone, then 12 + 100 =
    // 112.
    const std::vector<asio::const_buffer> frames = {asio::buffer(header), asio::buffer(small), asio::buffer(header),
                                                    asio::buffer(big), asio::buffer(header), asio::buffer(small)};
    ScriptedConn conn({});
    auto err = co_await conn.writev(frames);
    CO_ASSERT(!err);
    // The big payload is a run of its own; the small frames share messages.
    CO_ASSERT(conn.written.size() == 3u);
    EXPECT_EQ(conn.written[0], header + small + header);
    EXPECT_EQ(conn.written[1], big);
    EXPECT_EQ(conn.written[2], header + small);

    ScriptedConn failing({});
    // The 124-byte message is recorded; the big one comes due with a count of 1 and fails, and
    // writev hands that error back.
    failing.failWriteAt = 1;
    auto failed = co_await failing.writev(frames);
    EXPECT_EQ(failed.text(), "write failed");
    EXPECT_EQ(failing.written.size(), 1u) << "nothing after the failed message";

    ScriptedConn one({});
    auto single = co_await one.write(asio::buffer(small));
    CO_ASSERT(!single);
    EXPECT_EQ(one.written, std::vector<std::string>{small});
  });
}

}  // namespace
}  // namespace pellowbank::yamux
