/*
 * Runs a program to its end and returns its exit code and both outputs as text, optionally under a
 * time limit. Four coroutines share one Run on a strand: two drain the pipes, one waits for the
 * exit, and a watchdog kills the process group when the limit passes. The first three count
 * themselves off, and the last of them cancels the timers so that the watchdog ends as well. The
 * child is reaped only after all four are done, which keeps its process group id valid for the
 * kill.
 */
#include "service/osexec/executor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/run_on.hpp"
#include "service/osexec/child.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::osexec::executor {
namespace asio = boost::asio;

namespace {

// One run's child, pipes and timers; the branches of collect() share it on
// its strand.
struct Run {
  // Takes over the three descriptors in `started`. Without a cap, npos stands in as a limit no
  // output reaches.
  Run(const asio::any_io_executor& ex, const detail::StartedChild& started, const CollectOptions& options)
      : child(ex, started.pid, started.pidfd), out(ex, started.out), err(ex, started.err), limit(ex), grace(ex),
        cap(options.max_stream_bytes.value_or(std::string::npos)) {}

  // Both pipes at their ends and the child exited: the watchdog stands down.
  void one_done() {
    if (--open == 0) {
      limit.cancel();
      grace.cancel();
    }
  }

  detail::Child child;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::steady_timer limit;
  asio::steady_timer grace;
  std::size_t cap;
  // The two readers and the exit wait; the watchdog is not counted, since it waits for this to
  // reach 0.
  int open = 3;
};

// How long pipes may still deliver after the group was killed: a process
// that left the group could hold them open for ever.
constexpr auto kDrainGrace = std::chrono::seconds(1);

runtime::Task<boost::system::error_code> read_all(Run& run, asio::posix::stream_descriptor& pipe, std::string& out) {
  std::array<char, 16384> buf;
  boost::system::error_code result;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::eof) result = ec;
      break;
    }
    // Reading goes on past the cap and drops the rest, or the child would block on a full pipe.
    // With a cap of 20,000 and two full reads of 16,384, the second adds 3,616 bytes.
    if (out.size() < run.cap) out.append(buf.data(), std::min(n, run.cap - out.size()));
  }
  // Reached after a read error too; otherwise the count would stay above 0 and the watchdog would
  // sit out its whole limit.
  run.one_done();
  co_return result;
}

runtime::Task<Result<siginfo_t>> wait_exited(Run& run) {
  Result<siginfo_t> exited = co_await run.child.wait_exited();
  run.one_done();
  co_return exited;
}

// True when the limit passed first: the group is killed, and the pipes are
// given up after a short grace.
runtime::Task<bool> watchdog(Run& run, std::optional<std::chrono::milliseconds> limit) {
  // If the other branches are already done, their cancel came before any timer was waiting and
  // would not stop a wait begun now.
  if (!limit || run.open == 0) co_return false;
  run.limit.expires_after(*limit);
  auto [limit_ec] = co_await run.limit.async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancel cannot recall an expiry that is already queued, so the count is checked as well as
  // the error.
  if (limit_ec || run.open == 0) co_return false;
  run.child.kill();
  run.grace.expires_after(kDrainGrace);
  auto [grace_ec] = co_await run.grace.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!grace_ec && run.open > 0) {
    boost::system::error_code ignored;
    // Pending reads end with operation_aborted, which collect() accepts after a timeout, so the
    // output gathered so far is still returned.
    run.out.cancel(ignored);
    run.err.cancel(ignored);
  }
  co_return true;
}

std::string to_text(std::string bytes) {
  if (utils::is_valid_utf8(bytes)) return bytes;
  return utils::utf8_lossy(bytes);
}

// Runs on a strand of its own: the branches share the child.
runtime::Task<Result<SimpleCommandOutput>> collect(detail::StartedChild started, CollectOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  Run run(ex, started, options);
  std::string out_bytes, err_bytes;

  // The branches hand back errors as values, so a failing one does not cancel the others; each
  // runs to its own end.
  auto [out_ec, err_ec, exited, timed_out] = co_await (read_all(run, run.out, out_bytes) &&
                                                       read_all(run, run.err, err_bytes) && wait_exited(run) &&
                                                       watchdog(run, options.time_limit));
  // Returning here leaves the child unreaped, and its destructor then kills the group and reaps
  // it.
  CO_TRY_VOID(std::move(exited));
  CO_TRY(const siginfo_t info, run.child.reap());
  const auto aborted = [&](const boost::system::error_code& ec) {
    return timed_out && ec == asio::error::operation_aborted;
  };
  if (out_ec && !aborted(out_ec)) co_return fail(out_ec.message());
  if (err_ec && !aborted(err_ec)) co_return fail(err_ec.message());

  SimpleCommandOutput result;
  result.stdout = to_text(std::move(out_bytes));
  result.stderr = to_text(std::move(err_bytes));
  // A run that hit the limit never counts as a success, even if the child left with 0 while
  // another process held a pipe open. It gets code -1, as does a child ended by a signal.
  const bool exited_by_itself = !timed_out && info.si_code == CLD_EXITED;
  result.code = exited_by_itself ? info.si_status : -1;
  result.success = exited_by_itself && info.si_status == 0;
  co_return result;
}

}  // namespace

// A non-zero exit or a timeout is still a result, so callers must check `success`; errors are for
// a child that could not be started, waited for or read.
runtime::Task<Result<SimpleCommandOutput>> run_and_collect_output(std::string program, std::vector<std::string> args,
                                                                  CollectOptions options) {
  CO_TRY_CTX(auto started, detail::start_child(program, args), "executor-execute-command-failed " + program);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  CO_TRY_CTX(SimpleCommandOutput collected, co_await runtime::run_on(strand, collect(started, options)),
             "executor-execute-command-wait-failed " + program);
  co_return std::move(collected);
}

}  // namespace quenlo::service::osexec::executor
