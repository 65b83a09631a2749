// Which netlink route messages count as a change of network.
#include "tunnel/address_changes.hpp"

#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace pellowbank::tunnel {
namespace {

using Bytes = std::vector<unsigned char>;

struct Addr {
  std::uint16_t type = RTM_NEWADDR;
  unsigned char family = AF_INET;
  unsigned char scope = RT_SCOPE_UNIVERSE;
  unsigned char flags = 0;
  int ifindex = 2;
  Bytes address = {192, 168, 1, 20};
  std::uint32_t seq = 0;  // a dump's answer carries its request's number
};

// One message: a header, the address record and its IFA_ADDRESS.
Bytes message(const Addr& a) {
  const std::size_t attr = RTA_LENGTH(a.address.size());
  const std::size_t len = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg)) + RTA_ALIGN(attr));
  Bytes out(NLMSG_ALIGN(len));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(len);
  h.nlmsg_type = a.type;
  h.nlmsg_seq = a.seq;
  ifaddrmsg m{};
  m.ifa_family = a.family;
  m.ifa_scope = a.scope;
  m.ifa_flags = a.flags;
  m.ifa_prefixlen = 24;
  m.ifa_index = static_cast<std::uint32_t>(a.ifindex);
  rtattr r{};
  r.rta_len = static_cast<unsigned short>(attr);
  r.rta_type = IFA_ADDRESS;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &m, sizeof m);
  const std::size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  std::memcpy(out.data() + at, &r, sizeof r);
  std::memcpy(out.data() + at + RTA_LENGTH(0), a.address.data(), a.address.size());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The end of the dump numbered `seq`.
Bytes done(std::uint32_t seq) {
  Bytes out(NLMSG_LENGTH(sizeof(int)));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(out.size());
  h.nlmsg_type = NLMSG_DONE;
  h.nlmsg_seq = seq;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// One book through a day of messages, in order: what counts as a change.
TEST(AddressBook, OnlyAddressesThatComeOrGoCount) {
  const Bytes v6global = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes v6link = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Step {
    const char* what;
    Bytes datagram;
    bool change;
  } steps[] = {
      {"a new address", message({}), true},
      {"its lifetime refreshed", message({}), false},
      {"a loopback address", message({.scope = RT_SCOPE_HOST, .ifindex = 1, .address = {127, 0, 0, 1}}), false},
      {"a link-local address (a container's interface)",
       message({.family = AF_INET6, .scope = RT_SCOPE_LINK, .ifindex = 7, .address = v6link}), false},
      {"an IPv6 address still tentative", message({.family = AF_INET6, .flags = IFA_F_TENTATIVE, .address = v6global}),
       false},
      {"the same, ready", message({.family = AF_INET6, .address = v6global}), true},
      {"an IPv6 temporary address", message({.family = AF_INET6, .flags = IFA_F_TEMPORARY, .address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}}), false},
      {"a route", message({.type = RTM_NEWROUTE, .address = {10, 0, 0, 1}}), false},
      {"an unknown address gone", message({.type = RTM_DELADDR, .address = {10, 9, 9, 9}}), false},
      {"a refresh, then a known address gone", message({}) + message({.type = RTM_DELADDR}), true},
      {"a cut message", [] {
         auto m = message({.address = {10, 1, 1, 1}});
         m.resize(m.size() - 4);
         return m;
       }(), false},
      {"nothing", {}, false},
  };
  AddressBook book;
  for (const auto& s : steps) EXPECT_EQ(book.apply(s.datagram), s.change) << s.what;
  EXPECT_EQ(book.size(), 1u);  // the IPv6 global address is left
}

// The tracker through losses and dumps: a loss counts as a change and asks a
// new dump, but never while one runs (the kernel refuses a second dump on the
// socket with EBUSY, and its error would pass for the first one's end).
TEST(AddressTracker, LossesRebuildTheBookOneDumpAtATime) {
  const Bytes home = message({});
  const Bytes office = message({.address = {10, 0, 0, 7}});
  AddressTracker t;
  struct Want {
    bool changed, dump;
    std::uint32_t seq;
    std::size_t size;
  };
  auto step = [&](const char* what, AddressTracker::Step got, Want want) {
    EXPECT_EQ(got.changed, want.changed) << what;
    EXPECT_EQ(got.dump, want.dump) << what;
    EXPECT_EQ(t.dumpSeq(), want.seq) << what;
    EXPECT_EQ(t.size(), want.size) << what;
  };
  auto with = [](Bytes m, std::uint32_t seq) {
    std::memcpy(m.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
    return m;
  };
  step("start", t.start(), {false, true, 1, 0});
  step("the dump's answer tells nothing", t.datagram(with(home, 1)), {false, false, 1, 1});
  step("another dump's end is not ours", t.datagram(done(7)), {false, false, 1, 1});
  step("a notification inside the dump tells nothing", t.datagram(office), {false, false, 1, 2});
  step("our dump ends", t.datagram(done(1)), {false, false, 1, 2});
  step("a notification", t.datagram(message({.type = RTM_DELADDR})), {true, false, 1, 1});
  step("a loss: a change, and the book starts over", t.lost(), {true, true, 2, 0});
  step("a second loss inside the dump waits for it", t.lost(), {true, false, 2, 0});
  step("the dump's answer", t.datagram(with(office, 2)), {false, false, 2, 1});
  step("its end asks the next", t.datagram(done(2)), {false, true, 3, 0});
  step("the next answers", t.datagram(with(office, 3) + done(3)), {false, false, 3, 1});
  step("a loss after a refused request", (t.lost(), t.dumpRefused(), t.lost()), {true, true, 5, 0});
}

// The reader over a socket: dump requests go out numbered, a datagram too
// long for the buffer counts as lost (read() would have passed its first
// part for whole), and a change is reported once it has settled.
TEST(AddressTracker, TheReaderSeesACutDatagram) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  boost::asio::io_context io;
  auto watch = readNetlink(io.get_executor(), fds[0]);
  auto request = [&]() -> std::uint32_t {
    Bytes got(256);
    ssize_t n = ::recv(fds[1], got.data(), got.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return 0;
    nlmsghdr h;
    std::memcpy(&h, got.data(), sizeof h);
    return h.nlmsg_type == RTM_GETADDR && (h.nlmsg_flags & NLM_F_DUMP) ? h.nlmsg_seq : 0;
  };
  auto send = [&](const Bytes& d) { ASSERT_EQ(::send(fds[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); };
  auto next = [&] {
    std::optional<bool> out;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out = co_await watch->next(); },
                          boost::asio::detached);
    io.restart();
    for (int i = 0; i < 300 && !out; ++i) io.run_for(std::chrono::milliseconds(10));
    return out;
  };
  const std::uint32_t first = request();
  ASSERT_NE(first, 0u);
  Bytes answer = message({.seq = first}) + done(first);
  send(answer);
  send(message({.address = {10, 0, 0, 7}}));
  EXPECT_EQ(next(), std::optional<bool>(true));

  send(Bytes(40000, 0));  // longer than any datagram of the kernel's
  EXPECT_EQ(next(), std::optional<bool>(true));
  EXPECT_EQ(request(), first + 1);
  watch->close();
  ::close(fds[1]);
}

}  // namespace
}  // namespace pellowbank::tunnel
