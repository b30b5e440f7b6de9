#include "runtime/run_on.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/sync.hpp"

namespace quenlo::runtime::detail {
namespace {

namespace asio = boost::asio;

struct Hop {
  // Both touched on the task's executor only.
  bool finished = false;
  asio::cancellation_signal signal;
  std::exception_ptr error;  // read after `done`
  Ready done;  // set with a success only
};

}  // namespace

Task<void> run_to_end_on(asio::any_io_executor executor, Task<void> task) {
  auto hop = std::make_shared<Hop>();
  // The completion runs on `executor`, where the signal is emitted too.
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(hop->signal.slot(), [hop](std::exception_ptr e) {
                   hop->finished = true;
                   hop->error = e;
                   hop->done.set(Result<void>{});
                 }));
  bool cancelled = false;
  try {
    MUST(co_await hop->done.wait());
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (cancelled) {
    asio::post(executor, [hop] {
      if (!hop->finished) hop->signal.emit(asio::cancellation_type::terminal);
    });
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (true) {
      bool ended = false;
      try {
        MUST(co_await hop->done.wait());
        ended = true;
      } catch (const boost::system::system_error&) {
        // Cancelled again: the task is still running.
      }
      if (ended) break;
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  if (hop->error) std::rethrow_exception(hop->error);
}

}  // namespace quenlo::runtime::detail
