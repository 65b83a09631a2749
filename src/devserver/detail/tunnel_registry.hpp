// The live tunnels by public name: registering a granted one, finding the
// one a visitor's Host names, and ending tunnels with a close status; and
// the public names' form. Network thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "logfile/logfile.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::devserver::detail {

// Public names are NAME.DOMAIN on the public listener's port.
struct PublicNames {
  std::string domain;
  std::uint16_t port = 0;  // set when the listener is bound
  std::string urlFor(std::string_view name) const;
};

struct Tunnel {
  std::string name;
  std::string email;
  std::string deviceId;
  std::shared_ptr<yamux::Session> session;
  // Sends a close frame with the status, then drops the connection.
  std::function<void(int status, std::string reason)> closeWith;
};

class TunnelRegistry {
 public:
  explicit TunnelRegistry(logfile::LineLogger& log) : log_(log) {}

  // Registers `t` under its name, in the place of any tunnel there (which
  // the caller ended first).
  void add(std::shared_ptr<Tunnel> t);
  // The tunnel serving `name`, or null.
  std::shared_ptr<Tunnel> find(std::string_view name) const;
  // Forgets `t` when it is still the one under its name; true when it was.
  bool removeIfCurrent(const std::shared_ptr<Tunnel>& t);

  // Ends a tunnel (forgotten at once) with a close status; logged.
  void end(std::string_view name, int status, std::string reason);
  void endOfDevice(std::string_view deviceId, int status, const std::string& reason);
  // At the server's end: ends every tunnel. Nothing is added after it.
  void close(int status, const std::string& reason);
  bool closed() const { return closed_; }

 private:
  logfile::LineLogger& log_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Tunnel>, std::less<>> tunnels_;
};

}  // namespace pellowbank::devserver::detail
