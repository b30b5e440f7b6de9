#include "service/osexec/process.hpp"

#include <fcntl.h>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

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

// Bytes of one pipe as they were read, or the exit alone.
struct Chunk {
  bool from_stdout = true;
  std::unique_ptr<char[]> data;  // kChunkBytes
  std::size_t size = 0;
  bool end = false;  // the pipe has ended after these bytes
  std::optional<Exit> exit;
};

// A pipe as large as the system lets anyone make it (fs/pipe-max-size's
// default) lets a fast writer run ahead, so the writer, the reader and the
// consumer each go to sleep less often and then move more at once: a
// chunk's worth. On a busy machine every one of those wake-ups waits for a
// processor, often for a whole time slice, so their number per megabyte is
// what the throughput then depends on.
constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kChunkBytes = kPipeBytes;
// Chunks on their way to the consumer: the readers stay ahead of it.
constexpr std::size_t kChunksInFlight = 2;

// Spent chunk buffers go back to the readers: reused, they spare a free and
// fresh pages to fault in for every read.
class BufferPool {
 public:
  Chunk take(bool from_stdout) {
    Chunk c;
    c.from_stdout = from_stdout;
    {
      std::lock_guard lk(m_);
      if (!spare_.empty()) {
        c.data = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!c.data) c.data = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    return c;
  }

  void give_back(std::unique_ptr<char[]> data) {
    if (!data) return;
    std::lock_guard lk(m_);
    if (spare_.size() < kChunksInFlight) spare_.push_back(std::move(data));
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<char[]>> spare_;
};

// False once there is no point going on: nobody listens, or the process's
// state was lost.
runtime::Task<bool> hand_over(State& st, Chunk chunk, runtime::Sender<Chunk>& chunks) {
  // Mostly there is room: no need to suspend for it.
  const runtime::TrySend sent = chunks.try_send(std::move(chunk));
  if (sent == runtime::TrySend::closed) co_return false;
  if (sent == runtime::TrySend::full) {
    Result<void> queued = co_await chunks.send(std::move(chunk));
    if (!queued) {
      ignore_error(queued, "the consumer is gone: there is nobody to read for");
      co_return false;
    }
  }
  co_return !st.aborted;
}

// Moves bytes only: the lines are split on the consumer's side, straight
// from the chunk into each line's string.
runtime::Task<void> pump_bytes(State& st, BufferPool& pool, asio::posix::stream_descriptor& pipe, bool is_stdout,
                               runtime::Sender<Chunk>& chunks) {
  Chunk chunk = pool.take(is_stdout);
  boost::system::error_code ec;
  // A read that finds the pipe empty says so instead of waiting; without
  // that, every read goes through the reactor.
  pipe.non_blocking(true, ec);
  const bool read_first = !ec;
  ec = {};
  while (!ec) {
    auto room = asio::buffer(chunk.data.get() + chunk.size, kChunkBytes - chunk.size);
    std::size_t n = 0;
    if (read_first) {
      n = pipe.read_some(room, ec);
    } else {
      ec = asio::error::would_block;
    }
    if (ec == asio::error::interrupted) {
      ec = {};
      continue;
    }
    if (ec == asio::error::would_block) {
      // Nothing more for now: what came goes over before the wait.
      if (chunk.size > 0) {
        if (!co_await hand_over(st, std::move(chunk), chunks)) co_return;
        chunk = pool.take(is_stdout);
        room = asio::buffer(chunk.data.get(), kChunkBytes);
      }
      std::tie(ec, n) = co_await pipe.async_read_some(room, asio::as_tuple(asio::use_awaitable));
      if (st.aborted) co_return;
    }
    if (ec) break;
    chunk.size += n;
    if (chunk.size == kChunkBytes) {
      if (!co_await hand_over(st, std::move(chunk), chunks)) co_return;
      chunk = pool.take(is_stdout);
    }
  }
  // The end, or a broken pipe: this stream ends either way; the exit is
  // still reported.
  chunk.end = true;
  co_await hand_over(st, std::move(chunk), chunks);
}

runtime::Task<void> read_pipe(std::shared_ptr<State> st, std::shared_ptr<BufferPool> pool, bool is_stdout,
                              runtime::Sender<Chunk> chunks, [[maybe_unused]] runtime::Sender<ReaderToken> running) {
  auto& pipe = is_stdout ? st->out : st->err;
  co_await pump_bytes(*st, *pool, pipe, is_stdout, chunks);
  // A child that goes on writing to a pipe nobody reads gets a broken pipe
  // instead of blocking for ever.
  boost::system::error_code ignored;
  pipe.close(ignored);
}

runtime::Task<void> wait_task(std::shared_ptr<State> st, runtime::Receiver<ReaderToken> readers,
                              runtime::Sender<Chunk> events) {
  Exit report;
  auto exited = co_await st->child.wait_exited();
  if (exited) {
    st->exit_seen = true;
    report.exit = detail::exit_output(*exited);
    report.killed = st->kill_requested;
    // Lines still in the pipes come first; a grandchild that keeps a pipe
    // open keeps the report back until it closes it (or a kill ends it).
    while (true) {
      const std::optional<ReaderToken> token = co_await readers.recv();
      if (!token) break;
    }
  } else {
    st->aborted = true;
    st->close_pipes();
    report.exit = ExitError{exited.error().message()};
    report.killed = false;
    st->child.kill();
  }
  ignore_error(st->child.reap(), "the exit, or why it is unknown, is in the report already");
  st->close_pipes();
  Chunk last;
  last.exit = std::move(report);
  ignore_error(co_await events.send(std::move(last)), "nobody is left to read the exit");
}

runtime::Task<void> control_task(std::shared_ptr<State> st, runtime::Receiver<KillRequest> control) {
  co_await control.recv();  // a request, or every handle dropped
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
  ignore_error(co_await control.send(KillRequest{}), "a process that has ended has nothing to kill");
}

}  // namespace

// Lines are handed over this many at most at a time: the views stay in the
// cache while the consumer reads them, and so do the bytes they show.
constexpr std::size_t kBatchLines = 2048;

struct Events::Delivery {
  Delivery(runtime::Receiver<Chunk> c, std::shared_ptr<BufferPool> p) : chunks(std::move(c)), pool(std::move(p)) {}

  utils::io::LineSplitter& splitter() { return current.from_stdout ? out_lines : err_lines; }

  // The next lines of the current chunk, up to a batch.
  void split_some() {
    count = 0;
    kept.clear();
    taken = 0;
    std::string_view line;
    const char* begin = current.data.get();
    const char* end = begin + current.size;
    while (true) {
      count += splitter().take_views(std::span<std::string_view>(lines).subspan(count));
      if (count == lines.size()) return;
      if (!splitter().next_view(line)) {
        splitting = false;
        return;
      }
      const bool in_place = std::less_equal<>()(begin, line.data()) && std::less<>()(line.data(), end);
      if (line.empty()) {
        lines[count++] = std::string_view();
      } else if (in_place) {
        lines[count++] = line;
      } else {
        lines[count++] = kept.emplace_back(line);
      }
    }
  }

  runtime::Receiver<Chunk> chunks;
  std::shared_ptr<BufferPool> pool;
  utils::io::LineSplitter out_lines;
  utils::io::LineSplitter err_lines;
  Chunk current;         // its lines' views point into it
  bool splitting = false;  // the current chunk may hold more lines
  std::vector<std::string_view> lines = std::vector<std::string_view>(kBatchLines);
  std::size_t count = 0;  // lines of the batch being handed over
  // Lines that do not lie whole in the chunk (begun in an earlier read, or
  // repaired): a deque, so that the views of those kept stay put.
  std::deque<std::string> kept;
  std::size_t taken = 0;  // lines of the batch already handed over
};

Events::Events(std::unique_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}
Events::Events(Events&&) noexcept = default;
Events& Events::operator=(Events&&) noexcept = default;
Events::~Events() = default;

// Takes the next read and hands its bytes to their splitter; false once
// everything has come.
runtime::Task<bool> Events::next_read(Delivery& d) {
  d.count = 0;
  d.kept.clear();
  d.taken = 0;
  d.pool->give_back(std::move(d.current.data));
  std::optional<Chunk> more = co_await d.chunks.recv();
  if (!more) co_return false;
  d.current = std::move(*more);
  if (d.current.exit) co_return true;
  if (d.current.size > 0) d.splitter().feed({d.current.data.get(), d.current.size});
  if (d.current.end) d.splitter().end_of_input();
  d.splitting = true;
  co_return true;
}

runtime::Task<std::optional<ProcessEvent>> Events::recv() {
  Delivery& d = *delivery_;
  while (true) {
    if (d.taken < d.count) {
      std::string line(d.lines[d.taken++]);
      if (d.current.from_stdout) co_return ProcessEvent(Stdout{std::move(line)});
      co_return ProcessEvent(Stderr{std::move(line)});
    }
    if (d.splitting) {
      d.split_some();
      continue;
    }
    if (d.current.exit) {
      ProcessEvent ev(std::move(*d.current.exit));
      d.current.exit.reset();
      co_return std::move(ev);
    }
    const bool more = co_await next_read(d);
    if (!more) co_return std::nullopt;
  }
}

runtime::Task<std::optional<Batch>> Events::recv_batch() {
  Delivery& d = *delivery_;
  while (true) {
    if (d.taken < d.count) {
      const std::span<const std::string_view> batch(d.lines.data() + d.taken, d.count - d.taken);
      Lines lines{d.current.from_stdout, batch};
      d.taken = d.count;
      co_return Batch(lines);
    }
    if (d.splitting) {
      d.split_some();
      continue;
    }
    if (d.current.exit) {
      Batch exit(std::move(*d.current.exit));
      d.current.exit.reset();
      co_return std::move(exit);
    }
    const bool more = co_await next_read(d);
    if (!more) co_return std::nullopt;
  }
}

bool Events::ready() const {
  const Delivery& d = *delivery_;
  return d.taken < d.count || d.splitting || d.current.exit.has_value() || d.chunks.ready();
}

runtime::Task<void> Process::kill() const { return request_kill(control); }

Result<Process> spawn(const std::string& program, const std::vector<std::string>& args) {
  auto started = TRY_CTX(detail::start_child(program, args), "executor-start-command-failed: " + program);

  const Strand strand = asio::make_strand(asio::any_io_executor(runtime::Runtime::current().io().get_executor()));
  // Where the system refuses (a limit reached), the pipes keep their size.
  for (const int fd : {started.out, started.err}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  auto st = std::make_shared<State>(strand, started);
  auto [events_tx, events_rx] = runtime::channel<Chunk>(kChunksInFlight);
  auto [control_tx, control_rx] = runtime::channel<KillRequest>(1);
  auto [running_tx, running_rx] = runtime::channel<ReaderToken>(1);
  auto pool = std::make_shared<BufferPool>();

  launch(strand, read_pipe(st, pool, true, events_tx, running_tx));
  launch(strand, read_pipe(st, pool, false, events_tx, std::move(running_tx)));
  launch(strand, wait_task(st, std::move(running_rx), std::move(events_tx)));
  launch(strand, control_task(std::move(st), std::move(control_rx)));
  auto delivery = std::make_unique<Events::Delivery>(std::move(events_rx), std::move(pool));
  return Process{std::move(control_tx), Events(std::move(delivery))};
}

}  // namespace quenlo::service::osexec::process
