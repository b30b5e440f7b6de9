#pragma once
// The coroutine type of every asynchronous function. Kept light: only the
// awaitable itself, not the rest of Asio.
//
// GCC 12 miscompiles these coroutine shapes (seen under ASan, some without);
// scripts/check-coroutine-shapes, run with the tests, finds the ones a
// pattern can see:
// - co_await in a loop header (a while, do-while or for condition): loop
//   with `while (true)` and break;
// - a lambda with non-trivial captures, or an aggregate built with braces, as
//   a temporary inside a co_await expression (also when it is converted, a
//   lambda passed where std::function is taken): its members are destroyed
//   twice; bind it to a named variable first;
// - a braced list inside a co_await expression (`f({key})`, `{.field = 1}`):
//   some are refused, the others are not kept alive; build the value in a
//   named variable first;
// - non-trivial captures in an initiation lambda (async_initiate): destroyed
//   twice; name the initiation and capture raw pointers to what the frame
//   holds;
// - a lambda coroutine with captures run as a temporary (spawn() of
//   `[x]() -> Task<void> {...}()`): the lambda dies before the task runs;
//   use a free function with by-value parameters.
#include <boost/asio/awaitable.hpp>

namespace quenlo::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace quenlo::runtime
