#include "service/osexec/process.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "service/osexec/child.hpp"
#include "utils/io/line_splitter.hpp"

namespace quenlo::service::osexec::process {
namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Shared by the tasks of one process, which all run on one strand.
struct State {
  State(const Strand& strand, const detail::StartedChild& c)
      : child(strand, c.pid, c.pidfd), out(strand, c.out), err(strand, c.err) {}

  void close_pipes() {
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }

  detail::Child child;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  bool exit_seen = false;
  bool kill_requested = false;
  bool aborted = false;
};

// Held by each reader; the channel closes when both readers have ended.
struct ReaderToken {};

runtime::Task<void> pump_lines(State& st, asio::posix::stream_descriptor& pipe, bool is_stdout,
                               runtime::Sender<ProcessEvent>& events) {
  utils::io::LineSplitter lines;
  for (;;) {
    while (auto line = lines.next()) {
      ProcessEvent ev = is_stdout ? ProcessEvent{Stdout{std::move(*line)}} : ProcessEvent{Stderr{std::move(*line)}};
      // Most lines find the channel empty: no need to suspend for them.
      const runtime::TrySend sent = events.try_send(std::move(ev));
      if (sent == runtime::TrySend::closed) co_return;  // nobody listens any more
      if (sent == runtime::TrySend::full && !co_await events.send(std::move(ev))) co_return;
      if (st.aborted) co_return;
    }
    if (lines.at_end()) co_return;
    const auto space = lines.read_space();
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(space.data(), space.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (st.aborted) co_return;
    if (ec == asio::error::eof) {
      lines.end_of_input();
    } else if (ec) {
      co_return;  // a broken pipe ends this stream only; the exit is still reported
    } else {
      lines.commit(n);
    }
  }
}

runtime::Task<void> read_pipe(std::shared_ptr<State> st, bool is_stdout, runtime::Sender<ProcessEvent> events,
                              [[maybe_unused]] runtime::Sender<ReaderToken> running) {
  auto& pipe = is_stdout ? st->out : st->err;
  co_await pump_lines(*st, pipe, is_stdout, events);
  // A child that goes on writing to a pipe nobody reads gets a broken pipe
  // instead of blocking for ever.
  boost::system::error_code ignored;
  pipe.close(ignored);
}

runtime::Task<void> wait_task(std::shared_ptr<State> st, runtime::Receiver<ReaderToken> readers,
                              runtime::Sender<ProcessEvent> events) {
  Exit report;
  auto exited = co_await st->child.wait_exited();
  if (exited) {
    st->exit_seen = true;
    report.exit = detail::exit_output(*exited);
    report.killed = st->kill_requested;
    // Lines still in the pipes come first; a grandchild that keeps a pipe
    // open keeps the report back until it closes it (or a kill ends it).
    while (co_await readers.recv()) {
    }
  } else {
    st->aborted = true;
    st->close_pipes();
    report.exit = ExitError{exited.error().message()};
    report.killed = false;
    st->child.kill();
  }
  (void)st->child.reap();
  st->close_pipes();
  (void)co_await events.send(std::move(report));
}

runtime::Task<void> control_task(std::shared_ptr<State> st, runtime::Receiver<KillRequest> control) {
  (void)co_await control.recv();  // a request, or every handle dropped
  if (st->child.reaped()) co_return;
  // A child that has already ended by itself was not killed, even when the
  // wait task has not looked yet.
  if (!st->exit_seen && !st->child.has_exited()) st->kill_requested = true;
  // After the child's own exit this still ends what is left of its group.
  if (const int e = st->child.kill(); e != 0 && !st->exit_seen) st->child.fail_wait(detail::os_error(e));
}

void launch(const Strand& strand, runtime::Task<void> task) {
  asio::co_spawn(strand, std::move(task), [](std::exception_ptr e) {
    if (e) runtime::report_panic(e);
  });
}

// Takes its own sender, so the request does not depend on the handle living on.
runtime::Task<void> request_kill(runtime::Sender<KillRequest> control) {
  (void)co_await control.send(KillRequest{});
}

}  // namespace

runtime::Task<void> Process::kill() const { return request_kill(control); }

Result<Process> spawn(const std::string& program, const std::vector<std::string>& args) {
  auto started = detail::start_child(program, args);
  if (!started) return fail(std::move(started).error().context("executor-start-command-failed: " + program));

  const Strand strand = asio::make_strand(asio::any_io_executor(runtime::Runtime::current().io().get_executor()));
  auto st = std::make_shared<State>(strand, *started);
  auto [events_tx, events_rx] = runtime::channel<ProcessEvent>(1);
  auto [control_tx, control_rx] = runtime::channel<KillRequest>(1);
  auto [running_tx, running_rx] = runtime::channel<ReaderToken>(1);

  launch(strand, read_pipe(st, true, events_tx, running_tx));
  launch(strand, read_pipe(st, false, events_tx, std::move(running_tx)));
  launch(strand, wait_task(st, std::move(running_rx), std::move(events_tx)));
  launch(strand, control_task(std::move(st), std::move(control_rx)));
  return Process{std::move(control_tx), std::move(events_rx)};
}

}  // namespace quenlo::service::osexec::process
