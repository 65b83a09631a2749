// The page's calls on the application object: name and JSON arguments in,
// JSON result or error text out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "app/app.hpp"

namespace pellowbank::app {

struct BridgeReply {
  bool ok = true;
  std::string payload;  // JSON text of the result ("null" for none), or the error's text
};

// The names bound on window.bridge.App.
const std::vector<std::string>& bridgeMethods();

// Runs one call. Unknown methods and arguments that do not decode are errors;
// nothing escapes as an exception ("unknown" instead).
boost::asio::awaitable<BridgeReply> callBridge(App& app, std::string method, std::string argsJson);

namespace detail {
// How a call's arguments decode: a JSON array, then each argument by place.
Result<boost::json::array> parseArgs(std::string_view argsJson);
Result<std::string> textArg(const boost::json::array& args, std::size_t i);
// Whole numbers only; numbers beyond int64 clamp to its ends.
Result<std::int64_t> intArg(const boost::json::array& args, std::size_t i);
Result<bool> boolArg(const boost::json::array& args, std::size_t i);
// Replay's edit: null (none), or an object with every key of ReplayEdit.
Result<std::optional<tunnel::ReplayEdit>> editArg(const boost::json::array& args, std::size_t i);
}  // namespace detail

}  // namespace pellowbank::app
