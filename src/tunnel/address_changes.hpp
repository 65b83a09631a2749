// Changes of this computer's network addresses (a new network joined, one
// left), as far as the system tells them cheaply: on Linux a netlink route
// socket; elsewhere nothing is reported.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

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

// Whether a netlink route datagram tells of an address that came or went,
// other than a loopback one (Linux; false elsewhere).
bool isAddressChange(std::span<const unsigned char> datagram);

}  // namespace pellowbank::tunnel
