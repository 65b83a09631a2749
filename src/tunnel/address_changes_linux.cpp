#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/address_changes.hpp"

namespace pellowbank::tunnel {

namespace {

namespace asio = boost::asio;

class NetlinkChanges final : public AddressChanges {
 public:
  NetlinkChanges(const asio::any_io_executor& ex, int fd) : socket_(ex, fd) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // draining below must not wait
  }

  asio::awaitable<bool> next() override {
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      if (!isAddressChange(std::span(buf_.data(), n))) continue;
      // A network that comes up or goes brings several addresses: they
      // count as one change once they have settled.
      settle_.expires_after(kSettle);
      auto [sec] = co_await settle_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (sec || !socket_.is_open()) co_return false;
      boost::system::error_code rec;
      for (int i = 0; i < 1000 && !rec && socket_.is_open(); ++i) socket_.read_some(asio::buffer(buf_), rec);
      co_return socket_.is_open();
    }
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
    settle_.cancel();
  }

 private:
  static constexpr auto kSettle = std::chrono::seconds(1);
  asio::posix::stream_descriptor socket_;
  asio::steady_timer settle_{socket_.get_executor()};
  std::array<unsigned char, 16384> buf_;
};

class NoChanges final : public AddressChanges {
 public:
  asio::awaitable<bool> next() override { co_return false; }
  void close() override {}
};

}  // namespace

std::unique_ptr<AddressChanges> watchAddresses(const asio::any_io_executor& ex) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::make_unique<NoChanges>();
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::make_unique<NoChanges>();
  }
  return std::make_unique<NetlinkChanges>(ex, fd);
}

bool isAddressChange(std::span<const unsigned char> datagram) {
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= datagram.size()) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + off, sizeof h);  // the buffer need not be aligned
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - off) return false;
    if ((h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) &&
        h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      ifaddrmsg a;
      std::memcpy(&a, datagram.data() + off + NLMSG_HDRLEN, sizeof a);
      if (a.ifa_scope != RT_SCOPE_HOST) return true;  // loopback addresses say nothing of the network
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return false;
}

}  // namespace pellowbank::tunnel
