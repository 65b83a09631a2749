// The forwarding tests' fixture: handleStream over a fake stream, against a
// local site of the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_stream.hpp"
#include "support/local_site.hpp"
#include "tunnel/forward.hpp"

namespace pellowbank::testing {

class ForwardingTest : public ::testing::Test {
 protected:
  // Runs handleStream over a fake stream and the script, then the io loop
  // until everything is quiet (bounded).
  void run(tunnel::LocalSite addr, std::function<Task<void>(FakeStream&)> script) {
    stream = std::make_shared<FakeStream>(io.get_executor());
    auto dialer = std::make_shared<tunnel::LocalDialer>(addr);
    boost::asio::co_spawn(
        io, tunnel::handleStream(stream, dialer, [this](tunnel::Event e) { events.push_back(std::move(e)); }, capture),
        [this](std::exception_ptr) { handlerDone = true; });
    boost::asio::co_spawn(io, script(*stream), boost::asio::detached);
    io.run_for(std::chrono::seconds(10));
  }
  boost::asio::io_context io;
  std::shared_ptr<FakeStream> stream;
  std::vector<tunnel::Event> events;
  bool handlerDone = false;
  std::shared_ptr<tunnel::CaptureStore> capture;  // null: nothing kept
};

}  // namespace pellowbank::testing
