// The server on a thread of its own, one per test.
#pragma once

#include "devserver/harness/common.hpp"

namespace pellowbank::devserver::test {

// The server on a thread of its own, for one test.
class ServerTest : public ::testing::Test {
 protected:
  virtual void configure(Options&) {}

  void SetUp() override {
    crypto::init();
    log = std::make_shared<pellowbank::testing::CaptureWriter>();
    Options o;
    o.listen = "127.0.0.1:0";
    o.publicAddr = "127.0.0.1:0";
    o.log = log;
    configure(o);
    startServer(o);
  }

  void startServer(const Options& o) {
    sioc = std::make_unique<asio::io_context>();
    server = std::make_unique<DevServer>(*sioc, o);
    auto e = server->start();
    ASSERT_FALSE(e) << e.text();
    ended = false;
    thread = std::thread([this] {
      sioc->run();
      ended = true;
    });
  }

  // Stops the server and checks that it winds down by itself.
  void stopServer() {
    if (!server) return;
    server->stop();
    auto until = std::chrono::steady_clock::now() + 10s;
    // The clients answer close frames meanwhile.
    while (!ended && std::chrono::steady_clock::now() < until) {
      client.restart();
      client.run_for(5ms);
    }
    EXPECT_TRUE(ended) << "the server did not wind down after stop()";
    if (!ended) sioc->stop();
    thread.join();
    server.reset();
    sioc.reset();
  }

  void TearDown() override { stopServer(); }

  // Test bodies run on the fixture's client io_context, so that clients a
  // fixture keeps (tunnels, sites) outlive none of their machinery.
  void runAsync(std::function<asio::awaitable<void>()> body, std::chrono::steady_clock::duration limit = 20s) {
    runOn(client, std::move(body), limit);
  }

  std::uint16_t api() const { return server->apiPort(); }
  std::uint16_t pub() const { return server->publicPort(); }

  asio::io_context client;  // first: the last to go
  std::shared_ptr<pellowbank::testing::CaptureWriter> log;
  std::unique_ptr<asio::io_context> sioc;
  std::unique_ptr<DevServer> server;
  std::thread thread;
  std::atomic<bool> ended{false};
};

}  // namespace pellowbank::devserver::test
