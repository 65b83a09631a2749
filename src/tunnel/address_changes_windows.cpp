/*
 * Supplies a watcher whose next() says at once that no change will come, and an address book that
 * ignores its input and stays empty.
 */
#include "tunnel/address_changes.hpp"

namespace pellowbank::tunnel {

namespace {

class NoChanges final : public AddressChanges {
 public:
  boost::asio::awaitable<bool> next() override { co_return false; }
  void close() override {}
};

}  // namespace

std::unique_ptr<AddressChanges> watchAddresses(const boost::asio::any_io_executor&) {
  return std::make_unique<NoChanges>();
}

bool AddressBook::apply(std::span<const unsigned char>) { return false; }

}  // namespace pellowbank::tunnel
