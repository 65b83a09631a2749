/*
 * Turns netlink address notifications into the yes or no of next(). next() waits until the socket
 * is readable, drain() hands each datagram to the tracker, which updates its book and may ask for
 * a dump, and act() sends that request on the same socket. Dump answers therefore come back
 * through the same reads as notifications. After a first change next() sleeps for the settle time
 * and drains again, so a burst of messages gives one result.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "tunnel/address_changes.hpp"

namespace pellowbank::tunnel {

namespace {

namespace asio = boost::asio;

// Calls fn(header, message) for each whole message of a datagram until fn
// gives false; a cut message ends the walk.
template <class Fn>
void forEachMessage(std::span<const unsigned char> datagram, Fn fn) {
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= datagram.size()) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + off, sizeof h);  // the buffer need not be aligned
    // A length below the header size could leave `off` where it is and loop forever; one beyond
    // the remaining bytes would let `fn` read past the buffer.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - off) return;
    if (!fn(h, datagram.data() + off)) return;
    // Messages start on 4-byte boundaries: one of 21 bytes moves `off` by 24. That may step past
    // the end after the last message, which the loop condition catches.
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
}

// Whether a datagram ends the answer to the dump numbered `seq`.
bool endsDump(std::span<const unsigned char> datagram, std::uint32_t seq) {
  bool ends = false;
  forEachMessage(datagram, [&](const nlmsghdr& h, const unsigned char*) {
    // The number must match too, so that the end of an earlier dump is not taken for the end of
    // this one.
    ends = (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) && h.nlmsg_seq == seq;
    return !ends;
  });
  return ends;
}

class NetlinkChanges final : public AddressChanges {
 public:
  NetlinkChanges(const asio::any_io_executor& ex, int fd) : socket_(ex, fd) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // draining below must not wait
    // The first dump is requested here; its answer stays queued on the socket until next() drains
    // it.
    act(tracker_.start());
  }

  asio::awaitable<bool> next() override {
    for (;;) {
      auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      // close() ends the wait with an error; the is_open() test also covers a close that came
      // after the wait had finished but before this coroutine resumed.
      if (ec || !socket_.is_open()) co_return false;
      auto changed = drain();
      if (!changed) co_return false;
      if (!*changed) continue;
      // A network that comes up or goes brings several addresses: they
      // count as one change once they have settled.
      settle_.expires_after(kSettle);
      auto [sec] = co_await settle_.async_wait(kTuple);
      if (sec || !socket_.is_open()) co_return false;
      // Only failure matters here: the change was already found, so whether this drain saw more is
      // ignored.
      co_return drain().has_value();
    }
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
    settle_.cancel();
  }

 private:
  static constexpr auto kSettle = std::chrono::seconds(1);
  // the socket failed.
  std::optional<bool> drain() {
    bool changed = false;
    // The bound keeps a flood of messages from holding the executor. Whatever is left keeps the
    // socket readable, so a later wait returns at once.
    for (int i = 0; i < 1000 && socket_.is_open(); ++i) {
      iovec iov{buf_.data(), buf_.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      ssize_t n = ::recvmsg(socket_.native_handle(), &m, MSG_DONTWAIT);
      AddressTracker::Step step;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno != ENOBUFS) return std::nullopt;
      if (n < 0 || (m.msg_flags & MSG_TRUNC)) step = tracker_.lost();  // the kernel dropped or cut messages
      else step = tracker_.datagram({buf_.data(), static_cast<std::size_t>(n)});
      changed |= step.changed;
      act(step);
    }
    return changed;
  }

  void act(const AddressTracker::Step& step) {
    if (!step.dump) return;
    struct {
      nlmsghdr h;
      ifaddrmsg a;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.h.nlmsg_type = RTM_GETADDR;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // endsDump() compares the answer against this number, so it must be the one the tracker has
    // just advanced to.
    req.h.nlmsg_seq = tracker_.dumpSeq();
    req.a.ifa_family = AF_UNSPEC;
    if (::send(socket_.native_handle(), &req, req.h.nlmsg_len, MSG_DONTWAIT) < 0) tracker_.dumpRefused();
  }

  asio::posix::stream_descriptor socket_;
  // Must be declared after socket_, whose executor it takes.
  asio::steady_timer settle_{socket_.get_executor()};
  std::array<unsigned char, 32768> buf_;  // the most the kernel puts in one datagram of a dump
  AddressTracker tracker_;
};

}  // namespace

std::unique_ptr<AddressChanges> watchAddresses(const asio::any_io_executor& ex) {
  class NoChanges final : public AddressChanges {
   public:
    asio::awaitable<bool> next() override { co_return false; }
    void close() override {}
  };
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::make_unique<NoChanges>();
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::make_unique<NoChanges>();
  }
  // From here the stream descriptor owns `fd` and closes it.
  return readNetlink(ex, fd);
}

std::unique_ptr<AddressChanges> readNetlink(const asio::any_io_executor& ex, int fd) {
  return std::make_unique<NetlinkChanges>(ex, fd);
}

bool AddressBook::apply(std::span<const unsigned char> datagram) {
  bool changed = false;
  forEachMessage(datagram, [&](const nlmsghdr& h, const unsigned char* msg) {
    // Returning true skips this message and goes on with the next one; the end marker of a dump
    // passes through here too.
    if ((h.nlmsg_type != RTM_NEWADDR && h.nlmsg_type != RTM_DELADDR) || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
      return true;
    ifaddrmsg a;
    std::memcpy(&a, msg + NLMSG_HDRLEN, sizeof a);
    // The address: IFA_LOCAL where the kernel gives one (a point-to-point
    // link's own end), else IFA_ADDRESS.
    std::string local, address;
    // Attributes follow the two fixed headers: 16 bytes of nlmsghdr and 8 of ifaddrmsg put the
    // first at offset 24.
    for (std::size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg))); at + sizeof(rtattr) <= h.nlmsg_len;) {
      rtattr r;
      std::memcpy(&r, msg + at, sizeof r);
      if (r.rta_len < sizeof r || r.rta_len > h.nlmsg_len - at) break;
      std::string value(reinterpret_cast<const char*>(msg + at + RTA_LENGTH(0)), r.rta_len - RTA_LENGTH(0));
      if (r.rta_type == IFA_LOCAL) local = value;
      if (r.rta_type == IFA_ADDRESS) address = value;
      at += RTA_ALIGN(r.rta_len);
    }
    if (local.empty()) local = address;
    if (local.empty()) return true;
    const bool counts = a.ifa_scope != RT_SCOPE_HOST && a.ifa_scope != RT_SCOPE_LINK &&
                        !(a.ifa_flags & IFA_F_TENTATIVE) && !(a.ifa_family == AF_INET6 && (a.ifa_flags & IFA_F_TEMPORARY));
    // The interface is part of the key, so the same address on two links makes two entries and
    // losing one of them is still a change. An IPv4 key has 1 + 4 + 1 + 4 = 10 bytes.
    std::string key;
    key += static_cast<char>(a.ifa_family);
    key.append(reinterpret_cast<const char*>(&a.ifa_index), sizeof a.ifa_index);
    key += static_cast<char>(a.ifa_prefixlen);
    key += local;
    // insert() reports false for a key already held, which is how a mere lifetime refresh goes
    // unreported.
    if (h.nlmsg_type == RTM_NEWADDR && counts) changed |= known_.insert(key).second;
    else changed |= known_.erase(key) > 0;  // gone, or no longer one that counts
    return true;
  });
  return changed;
}

AddressTracker::Step AddressTracker::start() { return dumpAgain(false); }

// Empties the book so that addresses which vanished unseen do not linger, and moves to a new
// number so that leftovers of the previous dump cannot end this one.
AddressTracker::Step AddressTracker::dumpAgain(bool changed) {
  book_ = AddressBook();
  dumping_ = true;
  again_ = false;
  ++seq_;
  return Step{.changed = changed, .dump = true};
}

AddressTracker::Step AddressTracker::datagram(std::span<const unsigned char> datagram) {
  const bool changed = book_.apply(datagram);
  if (!dumping_) return Step{.changed = changed};
  // The dump's answer fills the book and tells nothing.
  if (!endsDump(datagram, seq_)) return {};
  dumping_ = false;
  return again_ ? dumpAgain(false) : Step{};
}

// When idle, a loss starts a dump at once. During a dump it only sets again_, and datagram()
// starts the next dump when the current one's end marker arrives.
AddressTracker::Step AddressTracker::lost() {
  if (!dumping_) return dumpAgain(true);
  again_ = true;
  return Step{.changed = true};
}

// No answer will come, so dumping mode must end here: otherwise datagram() would keep waiting for
// an end marker and report no change.
void AddressTracker::dumpRefused() { dumping_ = again_ = false; }

}  // namespace pellowbank::tunnel
