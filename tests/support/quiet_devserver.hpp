// The development server as the client tests use it: on loopback ports of its
// own choosing, with its request log thrown away.
#pragma once

#include <memory>

#include "base/writer.hpp"
#include "devserver/devserver.hpp"

namespace pellowbank::testing {

class Discard : public Writer {
 public:
  Error write(std::string_view) override { return {}; }
};

inline devserver::Options quietDevServer() {
  devserver::Options opt;
  opt.listen = "127.0.0.1:0";
  opt.publicAddr = "127.0.0.1:0";
  opt.log = std::make_shared<Discard>();
  return opt;
}

}  // namespace pellowbank::testing
