// Changes of this computer's network addresses (a new network joined, one
// left), as far as the system tells them cheaply: on Linux a netlink route
// socket; elsewhere nothing is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pellowbank::tunnel {

class AddressChanges {
 public:
  virtual ~AddressChanges() = default;
  // Waits for the next change; false when there will be none (no source,
  // closed, or a failure of the source).
  virtual boost::asio::awaitable<bool> next() = 0;
  // Ends a waiting next() with false. Idempotent.
  virtual void close() = 0;
};

// The system's source, or one that never reports where there is none.
std::unique_ptr<AddressChanges> watchAddresses(const boost::asio::any_io_executor& ex);
// The Linux reader over a socket already bound (tests give it one end of a
// datagram socket pair).
std::unique_ptr<AddressChanges> readNetlink(const boost::asio::any_io_executor& ex, int fd);

// The addresses that tell which networks this computer is on, kept from
// netlink route messages (Linux; elsewhere it holds none): not loopback,
// link-local, tentative or IPv6 temporary ones, whose coming and going says
// nothing of the network. A message that only refreshes an address's
// lifetime (routers send them every few minutes) changes nothing.
class AddressBook {
 public:
  // Applies a datagram of messages; whether an address came or went.
  bool apply(std::span<const unsigned char> datagram);
  std::size_t size() const { return known_.size(); }

 private:
  std::set<std::string> known_;  // family, interface, prefix length, address bytes
};

// What the reader makes of what it reads. The book is rebuilt from a dump
// of every address, asked at the start and after messages were lost
// (ENOBUFS, a datagram cut short); a loss during a dump asks another once
// that one has ended, since the kernel runs one dump at a time per socket.
class AddressTracker {
 public:
  struct Step {
    bool changed = false;  // report a change of network
    bool dump = false;     // send a dump request numbered dumpSeq()
  };
  Step start();
  Step datagram(std::span<const unsigned char> datagram);
  Step lost();         // counts as a change: what changed is unknown
  void dumpRefused();  // the request could not be sent: notifications still come
  std::uint32_t dumpSeq() const { return seq_; }
  std::size_t size() const { return book_.size(); }

 private:
  Step dumpAgain(bool changed);
  AddressBook book_;
  std::uint32_t seq_ = 0;
  bool dumping_ = false;
  bool again_ = false;
};

}  // namespace pellowbank::tunnel
