#pragma once
// The coroutine type of every asynchronous function. Kept light: only the
// awaitable itself, not the rest of Asio.
//
// GCC 12 miscompiles a few coroutine shapes (seen under ASan):
// - a converting temporary as an argument inside a co_await call (a lambda
//   passed where std::function is taken): bind it to a named variable first;
// - co_await inside a while condition: loop with `while (true)` and break;
// - spawn() of a lambda coroutine with captures: the lambda dies before the
//   task runs; use a free function with by-value parameters.
#include <boost/asio/awaitable.hpp>

namespace quenlo::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace quenlo::runtime
