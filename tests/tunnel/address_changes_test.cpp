// Which netlink route messages count as a change of network.
#include "tunnel/address_changes.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace pellowbank::tunnel {
namespace {

// One message: a header and an address record of `scope`.
std::vector<unsigned char> message(std::uint16_t type, unsigned char scope, std::size_t cut = 0) {
  std::vector<unsigned char> out(NLMSG_SPACE(sizeof(ifaddrmsg)));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(ifaddrmsg)));
  h.nlmsg_type = type;
  ifaddrmsg a{};
  a.ifa_family = AF_INET;
  a.ifa_scope = scope;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &a, sizeof a);
  out.resize(out.size() - cut);
  return out;
}

std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AddressChanges, WhichMessagesCount) {
  struct Case {
    const char* what;
    std::vector<unsigned char> datagram;
    bool change;
  } cases[] = {
      {"a new address", message(RTM_NEWADDR, RT_SCOPE_UNIVERSE), true},
      {"an address gone", message(RTM_DELADDR, RT_SCOPE_UNIVERSE), true},
      {"a link-local address", message(RTM_NEWADDR, RT_SCOPE_LINK), true},
      {"a loopback address", message(RTM_NEWADDR, RT_SCOPE_HOST), false},
      {"a route", message(RTM_NEWROUTE, RT_SCOPE_UNIVERSE), false},
      {"a change after a loopback one", message(RTM_NEWADDR, RT_SCOPE_HOST) + message(RTM_DELADDR, 0), true},
      {"a cut message", message(RTM_NEWADDR, RT_SCOPE_UNIVERSE, 4), false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAddressChange(c.datagram), c.change) << c.what;
}

}  // namespace
}  // namespace pellowbank::tunnel
