// Changes of this computer's network addresses (a new network joined, one
// left), as far as the system tells them cheaply: on Linux a netlink route
// socket; elsewhere nothing is reported.
#pragma once

#include <cstddef>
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

}  // namespace pellowbank::tunnel
