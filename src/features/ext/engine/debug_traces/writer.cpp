#include "features/ext/engine/debug_traces/writer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "features/ext/engine/debug_traces/trace_ids.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/sql/debug_traces/store.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::engine::debug_traces {

namespace {

// One caller's traces and the application that hears about them.
struct Batch {
  std::vector<DebugTrace> traces;  // never empty
  shell::App* app = nullptr;
};

// Traces nobody waits for gather this long before their round is stored: a
// job's lines then cost a few commits instead of one each. Whoever waits for
// a round, or a round this large, has it stored at once.
constexpr auto kGatherDelay = std::chrono::milliseconds(50);
constexpr std::size_t kGatherMax = 1000;

// What queued up while the writer was busy: stored in one transaction. Its
// signals are only ever set with a success, so waiting on them cannot fail.
struct Round {
  std::vector<Batch> batches;
  std::size_t count = 0;
  runtime::Ready stored;
  runtime::Ready due;  // set: store it now
};

// Kept with the database, so that all its copies share one writer.
struct TraceQueue {
  std::mutex m;
  std::optional<Round> open;              // filling up
  std::optional<runtime::Ready> storing;  // being stored
  bool writing = false;                   // a writer task runs
  // The largest id the database held before this process stored anything,
  // once read: ids drawn before the counter knew it may lie below it.
  bool seeded = false;
  std::optional<std::string> floor;
};

std::shared_ptr<TraceQueue> queue_of(const sql::Database& database) {
  return std::static_pointer_cast<TraceQueue>(
      database.shared_writer([] { return std::make_shared<TraceQueue>(); }));
}

// The counter goes on after what the database holds, so a restart never
// draws an id that a row has. Ids drawn before that, at or below the largest
// stored one, are drawn again. Only the one writer task runs this.
runtime::Task<void> keep_ids_new(const sql::Database& database, TraceQueue& queue, std::vector<DebugTrace>& traces) {
  if (!queue.seeded) {
    quenlo::Result<std::optional<std::string>> last = co_await sql::debug_traces::last_trace_id(database);
    if (!last) {
      ignore_error(last, "the insert fails as well and is reported; the next round asks again");
      co_return;
    }
    if (*last) trace_ids().seed(**last);
    queue.floor = std::move(*last);
    queue.seeded = true;
  }
  if (!queue.floor) co_return;
  for (DebugTrace& t : traces)
    if (t.id <= *queue.floor) t.id = new_trace_id();
}

runtime::Task<void> store_round(sql::Database database, std::shared_ptr<TraceQueue> queue, std::vector<Batch> batches) {
  std::size_t total = 0;
  for (const Batch& b : batches) total += b.traces.size();
  std::vector<DebugTrace> all;
  all.reserve(total);
  std::vector<std::pair<shell::App*, std::string>> notices;
  notices.reserve(batches.size());
  for (Batch& b : batches) {
    notices.emplace_back(b.app, b.traces.front().job_id);
    std::move(b.traces.begin(), b.traces.end(), std::back_inserter(all));
  }
  co_await keep_ids_new(database, *queue, all);
  quenlo::Result<void> upserted = co_await sql::debug_traces::upsert_traces(database, std::move(all));
  if (!upserted) {
    batches.front().app->report_error("ext-engine-upsert-traces-error-upsert", upserted.error());
    co_return;
  }
  // The web UI only learns that a job has something new: once per job is enough.
  std::unordered_set<std::string> told;
  for (auto& [app, job_id] : notices) {
    if (!told.insert(job_id).second) continue;
    // A lost notice is harmless.
    try {
      const DebugTraceInsertedEvent inserted{std::move(job_id)};
      app->emit(kInsertedEventName, shell::JsonText(codec::to_json_text(inserted)));
    } catch (...) {
    }
  }
}

// No writer any more (the end of the run): the round being stored, if any, and
// the queued one are dropped, and whoever waits for them goes on.
void drop_writer(TraceQueue& queue, const std::optional<runtime::Ready>& current) {
  std::optional<Round> left;
  {
    std::lock_guard lk(queue.m);
    queue.writing = false;
    queue.storing.reset();
    left = std::exchange(queue.open, std::nullopt);
  }
  if (current) current->set(quenlo::Result<void>{});
  if (left) left->stored.set(quenlo::Result<void>{});
}

// Stops the writer however it ends, the app's wind-down included.
struct WriterStop {
  std::shared_ptr<TraceQueue> queue;
  std::optional<runtime::Ready> current;
  bool finished = false;  // left with nothing queued; a new writer may run by now
  ~WriterStop() {
    if (!finished) drop_writer(*queue, current);
  }
};

// Runs while something is queued; one round after the other, in queue order.
runtime::Task<void> write_queued(sql::Database database, std::shared_ptr<TraceQueue> queue) {
  WriterStop stop{queue, std::nullopt, false};
  // Spawning runs a task inline up to its first wait: let the task that queued
  // go on first, so that what it queues without waiting joins this round.
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  while (true) {
    std::optional<runtime::Ready> due;
    {
      std::lock_guard lk(queue->m);
      if (queue->open) due = queue->open->due;
    }
    if (due && !due->is_set()) {
      // Either the delay passes or someone needs the round first.
      auto timer = std::make_shared<boost::asio::steady_timer>(executor, kGatherDelay);
      timer->async_wait([timer, ready = *due](const boost::system::error_code&) { ready.set(quenlo::Result<void>{}); });
      MUST(co_await due->wait());
    }
    std::optional<Round> round;
    {
      std::lock_guard lk(queue->m);
      if (!queue->open) {
        queue->writing = false;
        queue->storing.reset();
        stop.finished = true;
        co_return;
      }
      round = std::exchange(queue->open, std::nullopt);
      queue->storing = round->stored;
    }
    stop.current = round->stored;
    // The writer must go on: a round that throws (memory) is a panic, not a
    // stop. The app's wind-down cancelling it is a stop.
    try {
      co_await store_round(database, queue, std::move(round->batches));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      runtime::report_panic(std::current_exception());
    } catch (...) {
      runtime::report_panic(std::current_exception());
    }
    round->stored.set(quenlo::Result<void>{});
  }
}

// The round the traces joined: when it is stored, and what hurries it. None
// when nothing was left to store.
struct Joined {
  runtime::Ready stored;
  runtime::Ready due;
};

std::optional<Joined> enqueue(const sql::Database& database, shell::App& app,
                              std::vector<quenlo::Result<DebugTrace>> traces) {
  std::vector<DebugTrace> kept;
  kept.reserve(traces.size());
  for (quenlo::Result<DebugTrace>& entry : traces) {
    if (entry) {
      kept.push_back(std::move(*entry));
    } else {
      app.report_error("ext-engine-upsert-traces-error-create", entry.error());
    }
  }
  if (kept.empty()) return std::nullopt;
  std::shared_ptr<TraceQueue> queue = queue_of(database);
  std::optional<Joined> joined;
  bool start = false;
  {
    std::lock_guard lk(queue->m);
    if (!queue->open) queue->open.emplace();
    queue->open->count += kept.size();
    if (queue->open->count >= kGatherMax) queue->open->due.set(quenlo::Result<void>{});
    queue->open->batches.push_back(Batch{std::move(kept), &app});
    joined.emplace(Joined{queue->open->stored, queue->open->due});
    start = !std::exchange(queue->writing, true);
  }
  // The app's own task: its wind-down stops the writer before the app goes.
  // Refused while winding down: nothing is stored any more.
  if (start && !app.spawn(write_queued(database, queue))) drop_writer(*queue, std::nullopt);
  return joined;
}

// Waits for the round as for a blocking store: a cancellation of the waiting
// task takes effect at its next wait, never in the middle of this one.
runtime::Task<void> wait_stored(runtime::Ready stored) {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  while (true) {
    bool done = false;
    try {
      MUST(co_await stored.wait());
      done = true;
    } catch (const boost::system::system_error&) {
      // Cancelled: wait on.
    }
    if (done) break;
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
}

}  // namespace

void queue_traces(const sql::Database& database, shell::App& app, std::vector<quenlo::Result<DebugTrace>> traces) {
  (void)enqueue(database, app, std::move(traces));
}

runtime::Task<void> flush_traces(const sql::Database& database) {
  std::shared_ptr<TraceQueue> queue = queue_of(database);
  std::optional<runtime::Ready> last;
  {
    std::lock_guard lk(queue->m);
    if (queue->open) {
      last = queue->open->stored;
      queue->open->due.set(quenlo::Result<void>{});
    } else {
      last = queue->storing;
    }
  }
  if (!last) co_return;
  co_await wait_stored(std::move(*last));
}

runtime::Task<void> upsert_traces(const sql::Database& database, shell::App& app,
                                  const std::vector<quenlo::Result<DebugTrace>>& traces) {
  std::optional<Joined> joined = enqueue(database, app, traces);
  if (!joined) co_return;
  joined->due.set(quenlo::Result<void>{});
  co_await wait_stored(std::move(joined->stored));
}

}  // namespace quenlo::features::ext::engine::debug_traces
