// How this project awaits Asio operations.
//
// kTuple is the completion token of every co_await on an Asio operation: the
// result comes back as a tuple, error code first, never as an exception, so
// that each call site says what a failure means.
//
// The g++ 12 rule: g++ 12 mishandles a co_await inside a larger expression
// (a condition, a ?:, an operand built from temporaries or braces), in places
// destroying a temporary twice. Await into a named local first; code shaped
// that way for this reason says "(g++ 12, base/await.hpp)".
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellowbank {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace pellowbank
