#include "service/osexec/executor.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/osexec/child.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::osexec::executor {
namespace asio = boost::asio;

namespace {

runtime::Task<boost::system::error_code> read_all(asio::posix::stream_descriptor& pipe, std::string& out) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return boost::system::error_code{};
    if (ec) co_return ec;
    out.append(buf.data(), n);
  }
}

std::string to_text(std::string bytes) {
  if (utils::is_valid_utf8(bytes)) return bytes;
  return utils::utf8_lossy(bytes);
}

// Runs on a strand of its own: the three waits share the child.
runtime::Task<Result<SimpleCommandOutput>> collect(detail::StartedChild started) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  detail::Child child(ex, started.pid, started.pidfd);
  asio::posix::stream_descriptor out(ex, started.out);
  asio::posix::stream_descriptor err(ex, started.err);
  std::string out_bytes, err_bytes;

  auto [out_ec, err_ec, exited] =
      co_await (read_all(out, out_bytes) && read_all(err, err_bytes) && child.wait_exited());
  CO_TRY_VOID(std::move(exited));
  CO_TRY(const siginfo_t info, child.reap());
  if (out_ec) co_return fail(out_ec.message());
  if (err_ec) co_return fail(err_ec.message());

  SimpleCommandOutput result;
  result.stdout = to_text(std::move(out_bytes));
  result.stderr = to_text(std::move(err_bytes));
  const bool exited_by_itself = info.si_code == CLD_EXITED;
  result.code = exited_by_itself ? info.si_status : -1;
  result.success = exited_by_itself && info.si_status == 0;
  co_return result;
}

}  // namespace

runtime::Task<Result<SimpleCommandOutput>> run_and_collect_output(std::string program,
                                                                  std::vector<std::string> args) {
  CO_TRY_CTX(auto started, detail::start_child(program, args), "executor-execute-command-failed " + program);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  CO_TRY_CTX(SimpleCommandOutput collected, co_await asio::co_spawn(strand, collect(started), asio::use_awaitable),
             "executor-execute-command-wait-failed " + program);
  co_return std::move(collected);
}

}  // namespace quenlo::service::osexec::executor
