/*
 * Turns a page call, a method name plus JSON text, into a coroutine on App, and its outcome into
 * JSON or an error text. callBridge decodes the array, finds the name in kMethods, waits for
 * start-up and runs the handler. The handler decodes its arguments by place and awaits the App
 * method, and an overload of reply builds the answer. An argument that does not decode ends the
 * call before the App method is entered.
 */
#include "app/bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include <boost/json/parse.hpp>

namespace pellowbank::app {

namespace asio = boost::asio;

namespace {

using detail::boolArg;
using detail::editArg;
using detail::intArg;
using detail::textArg;

BridgeReply fail(const Error& e) { return {false, e.text()}; }
// An Error converts to true when it holds a failure, so an empty one is success and the page
// receives the JSON literal null.
BridgeReply reply(const Error& e) { return e ? fail(e) : BridgeReply{true, "null"}; }
BridgeReply reply(const AppState& st) { return {true, json::marshal(st)}; }
// Overload resolution prefers this non-template to the template below, so an exchange is written
// by tunnel::toJSON rather than json::marshal.
BridgeReply reply(const Result<tunnel::ExchangeDetail>& r) {
  if (!r) return fail(r.error());
  return {true, tunnel::toJSON(*r)};
}
template <class T>
BridgeReply reply(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {true, json::marshal(*r)};
}

// The reply to what a method gives; a method that gives nothing answers null.
// Every result is awaited into a local first (g++ 12, base/await.hpp).
template <class T>
asio::awaitable<BridgeReply> replyTo(asio::awaitable<T> call) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(call);
    co_return reply(Error());
  } else {
    T r = co_await std::move(call);
    co_return reply(r);
  }
}

using Args = boost::json::array;
using Handler = asio::awaitable<BridgeReply> (*)(App&, const Args&);

// Method is a template argument, so each instantiation is a plain function whose address fits
// Handler. Arguments the page passes anyway are ignored.
template <auto Method>
asio::awaitable<BridgeReply> withoutArgs(App& app, const Args&) {
  co_return co_await replyTo((app.*Method)());
}

template <auto Method>
asio::awaitable<BridgeReply> withText(App& app, const Args& args) {
  auto text = textArg(args, 0);
  if (!text) co_return fail(text.error());
  co_return co_await replyTo((app.*Method)(std::move(*text)));
}

// Only the shape of the arguments is checked here: [1e30,"demo"] decodes, and App::Start receives
// INT64_MAX as the port.
asio::awaitable<BridgeReply> start(App& app, const Args& args) {
  auto port = intArg(args, 0);
  if (!port) co_return fail(port.error());
  auto name = textArg(args, 1);
  if (!name) co_return fail(name.error());
  co_return co_await replyTo(app.Start(*port, std::move(*name)));
}

asio::awaitable<BridgeReply> exchange(App& app, const Args& args) {
  auto id = intArg(args, 0);
  if (!id) co_return fail(id.error());
  co_return co_await replyTo(app.Exchange(*id));
}

// edit is a Result around an optional, so the test below asks whether it decoded, not whether
// there is an edit. [7,null] passes an empty optional on; [7] alone is bad_arguments, because
// editArg wants the place filled.
asio::awaitable<BridgeReply> replay(App& app, const Args& args) {
  auto id = intArg(args, 0);
  if (!id) co_return fail(id.error());
  auto edit = editArg(args, 1);
  if (!edit) co_return fail(edit.error());
  co_return co_await replyTo(app.Replay(*id, std::move(*edit)));
}

asio::awaitable<BridgeReply> setCapture(App& app, const Args& args) {
  auto on = boolArg(args, 0);
  if (!on) co_return fail(on.error());
  co_return co_await replyTo(app.SetCapture(*on));
}

// The methods bound on window.bridge.App, in the order the page lists them.
constexpr std::pair<std::string_view, Handler> kMethods[] = {
    {"State", withoutArgs<&App::State>},
    {"Login", withoutArgs<&App::Login>},
    {"CancelLogin", withoutArgs<&App::CancelLogin>},
    {"Logout", withoutArgs<&App::Logout>},
    {"Me", withoutArgs<&App::Me>},
    {"CheckName", withText<&App::CheckName>},
    {"ReleaseName", withText<&App::ReleaseName>},
    {"RevokeDevice", withText<&App::RevokeDevice>},
    {"OpenURL", withText<&App::OpenURL>},
    {"CopyText", withText<&App::CopyText>},
    {"QRCode", withText<&App::QRCode>},
    {"Start", start},
    {"Stop", withoutArgs<&App::Stop>},
    {"Exchange", exchange},
    {"Replay", replay},
    {"SetCapture", setCapture},
};

}  // namespace

// Built from kMethods, so the names bound for the page and the names callBridge finds stay the
// same set. The static is initialised once, on the first call, and the reference stays valid
// afterwards.
const std::vector<std::string>& bridgeMethods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, handler] : kMethods) out.emplace_back(name);
    return out;
  }();
  return names;
}

namespace detail {

// Empty text counts as an empty array. The error_code overload reports malformed JSON without
// throwing; valid JSON of another kind, such as {"a":1}, gets the same code.
Result<boost::json::array> parseArgs(std::string_view argsJson) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(argsJson.empty() ? std::string_view("[]") : argsJson, ec);
  if (ec || !parsed.is_array()) return Error::New("bad_arguments");
  return std::move(parsed.as_array());
}

Result<std::string> textArg(const boost::json::array& args, std::size_t i) {
  if (i >= args.size() || !args[i].is_string()) return Error::New("bad_arguments");
  return std::string(args[i].get_string().c_str(), args[i].get_string().size());
}

// The parser stores a number as int64, uint64 or double depending on its form and size, so all
// three are accepted. 8080 and 8080.0 both give 8080; 80.5 passes no test and falls through to the
// error.
Result<std::int64_t> intArg(const boost::json::array& args, std::size_t i) {
  if (i < args.size()) {
    const auto& v = args[i];
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return v.get_uint64() > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(v.get_uint64());
    if (v.is_double()) {
      // Casting a double outside int64's range is undefined: such a number
      // is whole and beyond every range we accept, so it clamps.
      double d = v.get_double();
      // The bound is 2^63, which a double holds exactly while INT64_MAX does not, hence >= here.
      // -2^63 itself fits int64, hence the strict < on the next line.
      if (d >= 9223372036854775808.0) return INT64_MAX;
      if (d < -9223372036854775808.0) return INT64_MIN;
      if (d == std::trunc(d)) return static_cast<std::int64_t>(d);
    }
  }
  return Error::New("bad_arguments");
}

Result<bool> boolArg(const boost::json::array& args, std::size_t i) {
  if (i >= args.size() || !args[i].is_bool()) return Error::New("bad_arguments");
  return args[i].get_bool();
}

Result<std::optional<tunnel::ReplayEdit>> editArg(const boost::json::array& args, std::size_t i) {
  const Error bad = Error::New("bad_arguments");
  if (i >= args.size()) return bad;
  if (args[i].is_null()) return std::optional<tunnel::ReplayEdit>();
  const auto* o = args[i].if_object();
  if (!o) return bad;
  // Copies one required string member; a missing key and a value of another type both give false
  // and leave out untouched.
  auto text = [&](std::string_view key, std::string& out) {
    const auto* v = o->if_contains(key);
    if (!v || !v->is_string()) return false;
    out.assign(v->get_string().data(), v->get_string().size());
    return true;
  };
  tunnel::ReplayEdit edit;
  if (!text("method", edit.method) || !text("target", edit.target) || !text("body", edit.body)) return bad;
  const auto* headers = o->if_contains("headers");
  if (!headers || !headers->is_array()) return bad;
  // Headers come as [name, value] pairs, so order and repeated names survive:
  // [["A","1"],["A","2"]] adds two entries. One malformed pair rejects the whole edit.
  for (const auto& h : headers->get_array()) {
    const auto* pair = h.if_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) return bad;
    edit.headers.emplace_back(std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string()));
  }
  return std::optional<tunnel::ReplayEdit>(std::move(edit));
}

}  // namespace detail

asio::awaitable<BridgeReply> callBridge(App& app, std::string method, std::string argsJson) {
  auto args = detail::parseArgs(argsJson);
  if (!args) co_return BridgeReply{false, args.error().text()};
  const auto* found = std::find_if(std::begin(kMethods), std::end(kMethods),
                                   [&](const auto& m) { return m.first == method; });
  // Arguments are decoded before the name is looked up, so a call wrong in both ways answers
  // bad_arguments. Either failure returns without waiting for start-up.
  if (found == std::end(kMethods)) co_return fail(Error::New("no_such_method"));
  co_await app.started();
  try {
    // Handlers hold args by reference, and it lives in this coroutine's frame, so they must be
    // awaited here and not spawned.
    BridgeReply r = co_await found->second(app, *args);
    co_return r;
  } catch (const std::exception&) {
    co_return BridgeReply{false, "unknown"};  // the one place an escaped exception becomes a code
  }
}

}  // namespace pellowbank::app
