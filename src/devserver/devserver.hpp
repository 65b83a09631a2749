// The development server: the service's side on one machine. It serves the
// control API and the tunnel endpoint (/connect) on one listener and the
// public front door on another, keeps its state in memory (optionally in a
// file), and offers fault switches for tests.
//
// Threading: the server lives on one io_context, which must be run by one
// thread. start() is called before that thread runs it or on that thread;
// stop(), the fault switches and the other operations below may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/result.hpp"
#include "base/writer.hpp"
#include "protocol/json.hpp"

namespace pellowbank::devserver {

struct Options {
  std::string listen = "127.0.0.1:8080";  // control API and /connect; port 0 picks one
  std::string publicAddr = "127.0.0.1:8081";
  std::string domain = "localhost";  // public names are NAME.DOMAIN
  std::string stateFile;             // empty: memory only
  std::string tlsCert, tlsKey;       // PEM files; both given: the control listener speaks TLS
  std::int64_t maxNames = 3;
  std::int64_t dailyQuota = 0;  // bytes per account and UTC day; 0: no limit
  std::int64_t rateLimit = 0;   // bytes per second per account; 0: no limit
  std::shared_ptr<Writer> log;  // request log lines; nullptr: standard error

  // Limits on what peers may send, and how long they may take.
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxApiBodyBytes = 64 * 1024;
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);  // a request's header
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);    // between requests
  std::chrono::steady_clock::duration bodyTimeout = std::chrono::seconds(60);    // silence inside a body
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(30);
  // Open connections per listener; past it new ones are closed at once, so a
  // flood cannot use up the process's descriptors and starve live tunnels.
  // 0: the descriptor limit less a reserve for files, shared between the
  // listeners (three quarters to the public one, a quarter to the control
  // one, where tunnels connect).
  std::size_t maxConnections = 0;
  // Open connections per listener from one address, so that one flooding
  // host leaves room for the others. 0: a quarter of the listener's cap.
  std::size_t maxPerAddress = 0;
};

// A fault for the next /connect attempts. Kinds and the members they use:
//   "refuse"          answer the Hello with {ok:false, code, error, suggestions}
//   "no_challenge"    grant (or refuse by the usual rules) without a challenge,
//                     to the device device_id only (any other is challenged)
//   "delay_challenge" wait delay_ms before sending the challenge
//   "close_after"     delay_ms after the grant, close the WebSocket with status
//   "go_silent"       delay_ms after the grant, stop reading and writing the
//                     connection (it stays open), as a computer that slept
//   "text_after"      send text as a text message right after the grant
//   "drop"            drop the connection at stage: "after_hello",
//                     "after_proof" or "after_verdict"
//   "fail_upgrade"    answer the upgrade request with HTTP status (503 when 0)
// Each applies to the next `times` attempts (0: until cleared).
struct ConnectFault {
  std::string Kind;
  std::string Code;
  std::string Error;
  json::List<std::string> Suggestions;
  std::int64_t DelayMs = 0;
  std::int64_t Status = 0;
  std::string Text;
  std::string Stage;
  std::string DeviceID;
  std::int64_t Times = 1;
};

// Answer control-API calls whose path starts with `path` (all when empty)
// with this status and body, for the next `times` calls (0: until cleared).
struct APIFault {
  std::int64_t Status = 500;
  std::string Body;
  std::string ContentType = "application/json";
  std::string Path;
  std::int64_t Times = 1;
};

namespace detail {
struct Core;
}

class DevServer {
 public:
  DevServer(boost::asio::io_context& ioc, Options opt);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Loads the state file, binds both listeners and starts serving.
  Error start();
  // Closes the listeners, every connection and tunnel, and writes the state
  // file. Idempotent. The io_context runs out of work soon after.
  void stop();

  // After start(): the bound addresses, as "http://127.0.0.1:PORT" (https
  // with TLS).
  std::string apiURL() const;
  std::string publicURL() const;
  std::uint16_t apiPort() const;
  std::uint16_t publicPort() const;
  // Guards the admin endpoint (/admin/..., loopback peers only).
  const std::string& adminToken() const;

  // Fault switches.
  Error addConnectFault(ConnectFault f);  // an unknown kind or stage is an error
  void addAPIFault(APIFault f);
  void clearFaults();

  // Closes the tunnel that serves `name`, if any, with a WebSocket close
  // status.
  void closeTunnel(std::string name, int status);
  // Sets an account's bytes for today (quota tests).
  void setUsage(std::string email, std::int64_t bytes);

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace pellowbank::devserver

template <>
struct pellowbank::json::Fields<pellowbank::devserver::ConnectFault> {
  using T = pellowbank::devserver::ConnectFault;
  static constexpr auto list = std::tuple{
      field("kind", &T::Kind),     field("code", &T::Code),     field("error", &T::Error),
      field("suggestions", &T::Suggestions), field("delay_ms", &T::DelayMs), field("status", &T::Status),
      field("text", &T::Text),     field("stage", &T::Stage),   field("device_id", &T::DeviceID),
      field("times", &T::Times)};
};
template <>
struct pellowbank::json::Fields<pellowbank::devserver::APIFault> {
  using T = pellowbank::devserver::APIFault;
  static constexpr auto list = std::tuple{field("status", &T::Status), field("body", &T::Body),
                                          field("content_type", &T::ContentType), field("path", &T::Path),
                                          field("times", &T::Times)};
};
