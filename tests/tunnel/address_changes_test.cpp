// Which netlink route messages count as a change of network.
#include "tunnel/address_changes.hpp"

#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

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
};

// One message: a header, the address record and its IFA_ADDRESS.
Bytes message(const Addr& a) {
  const std::size_t attr = RTA_LENGTH(a.address.size());
  const std::size_t len = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg)) + RTA_ALIGN(attr));
  Bytes out(NLMSG_ALIGN(len));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(len);
  h.nlmsg_type = a.type;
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

}  // namespace
}  // namespace pellowbank::tunnel
