#include "app/bridge.hpp"

#include <cmath>
#include <cstdint>

#include <boost/json/parse.hpp>

namespace pellowbank::app {

namespace {

using detail::intArg;
using detail::textArg;

BridgeReply fail(const Error& e) { return {false, e.text()}; }
BridgeReply none(const Error& e) { return e ? fail(e) : BridgeReply{true, "null"}; }

template <class T>
BridgeReply value(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {true, json::marshal(*r)};
}

asio::awaitable<BridgeReply> dispatch(App& app, const std::string& m, const boost::json::array& args) {
  // g++ 12 miscompiles co_await inside larger expressions: every result is
  // awaited into a local first.
  if (m == "State") {
    AppState st = co_await app.State();
    co_return BridgeReply{true, json::marshal(st)};
  }
  if (m == "Login") {
    auto r = co_await app.Login();
    co_return value(r);
  }
  if (m == "CancelLogin") {
    co_await app.CancelLogin();
    co_return none({});
  }
  if (m == "Logout") {
    Error e = co_await app.Logout();
    co_return none(e);
  }
  if (m == "Me") {
    auto r = co_await app.Me();
    co_return value(r);
  }
  if (m == "CheckName" || m == "ReleaseName" || m == "RevokeDevice" || m == "OpenURL" || m == "CopyText") {
    auto arg = textArg(args, 0);
    if (!arg) co_return fail(arg.error());
    if (m == "CheckName") {
      auto r = co_await app.CheckName(*arg);
      co_return value(r);
    }
    Error e;
    if (m == "ReleaseName") e = co_await app.ReleaseName(*arg);
    else if (m == "RevokeDevice") e = co_await app.RevokeDevice(*arg);
    else if (m == "CopyText") e = co_await app.CopyText(*arg);
    else co_await app.OpenURL(*arg);
    co_return none(e);
  }
  if (m == "Start") {
    auto port = intArg(args, 0);
    if (!port) co_return fail(port.error());
    auto name = textArg(args, 1);
    if (!name) co_return fail(name.error());
    Error e = co_await app.Start(*port, *name);
    co_return none(e);
  }
  if (m == "Stop") {
    co_await app.Stop();
    co_return none({});
  }
  co_return fail(Error::New("no such method: " + m));
}

}  // namespace

const std::vector<std::string>& bridgeMethods() {
  static const std::vector<std::string> names = {"State",       "Login",        "CancelLogin", "Logout",
                                                 "Me",          "CheckName",    "ReleaseName", "RevokeDevice",
                                                 "OpenURL",     "CopyText",     "Start",       "Stop"};
  return names;
}

namespace detail {

Result<boost::json::array> parseArgs(std::string_view argsJson) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(argsJson.empty() ? std::string_view("[]") : argsJson, ec);
  if (ec || !parsed.is_array()) return Error::New("arguments must be a JSON array");
  return std::move(parsed.as_array());
}

Result<std::string> textArg(const boost::json::array& args, std::size_t i) {
  if (i >= args.size() || !args[i].is_string()) return Error::New("argument " + std::to_string(i + 1) + " must be text");
  return std::string(args[i].get_string().c_str(), args[i].get_string().size());
}

Result<std::int64_t> intArg(const boost::json::array& args, std::size_t i) {
  if (i < args.size()) {
    const auto& v = args[i];
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return v.get_uint64() > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(v.get_uint64());
    if (v.is_double()) {
      // Casting a double outside int64's range is undefined: such a number
      // is whole and beyond every range we accept, so it clamps.
      double d = v.get_double();
      if (d >= 9223372036854775808.0) return INT64_MAX;
      if (d < -9223372036854775808.0) return INT64_MIN;
      if (d == std::trunc(d)) return static_cast<std::int64_t>(d);
    }
  }
  return Error::New("argument " + std::to_string(i + 1) + " must be a whole number");
}

}  // namespace detail

asio::awaitable<BridgeReply> callBridge(App& app, std::string method, std::string argsJson) {
  auto args = detail::parseArgs(argsJson);
  if (!args) co_return BridgeReply{false, args.error().text()};
  try {
    BridgeReply r = co_await dispatch(app, method, *args);
    co_return r;
  } catch (const std::exception&) {
    co_return BridgeReply{false, "unknown"};  // the one place an escaped exception becomes a code
  }
}

}  // namespace pellowbank::app
