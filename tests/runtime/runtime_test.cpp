/*
 * Exercises the runtime's handling of escaped exceptions, its pool for blocking jobs, and thread
 * names. An exception that escapes a task or a blocking job goes to the process-wide panic hook,
 * where a PanicRecorder collects it; the awaiter of a blocking job also gets a failed Result.
 * Tests synchronise through counters, gates or joined threads before they read shared results.
 * Waits on other threads are mostly bounded by a time limit, so that a fault fails the test
 * instead of hanging it.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "runtime/chunks.hpp"
#include "runtime/test_support.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::runtime {
namespace {

using test::Counter;
using test::CurrentRuntime;
using test::PanicRecorder;

// The three kinds differ in what a report can say: a text, a text with its source location, or
// neither, as an int carries no message.
enum class Throw { std_error, located_panic, not_a_text };

// The 7 is the distance from here to the panic() call, so adding or removing a line in between
// means changing it, or the located case fails.
constexpr uint32_t kPanicLine = __LINE__ + 7;  // the panic() call below

Task<void> throwing_task(Throw kind) {
  // Suspends first, so the exception comes from a resumed task and not from its first step.
  co_await test::yield();
  switch (kind) {
    case Throw::std_error: throw std::runtime_error("disk on fire");
    case Throw::located_panic:
      panic("invariant broken");
    case Throw::not_a_text: throw 42;
  }
}

Task<void> count_task(Counter* done) {
  co_await test::yield();
  done->add();
}

TEST(Spawn, EscapingExceptionReachesPanicHookAndRuntimeCarriesOn) {
  struct Case {
    Throw kind;
    std::string message;
    bool located;
  };
  const Case cases[] = {
      {Throw::std_error, "disk on fire", false},
      {Throw::located_panic, "invariant broken", true},
      {Throw::not_a_text, "unknown_panic", false},
  };
  PanicRecorder panics;
  CurrentRuntime cr(2);
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    spawn(throwing_task(c.kind));
    // The recorder keeps earlier reports, so this waits for the running total. Only one task
    // throws at a time, which makes the last report this case's own.
    auto got = panics.wait_for(++seen);
    ASSERT_EQ(got.size(), seen);
    const PanicInfo& p = got.back();
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.thread_name, "worker");
    if (c.located) {
      EXPECT_TRUE(p.file.ends_with("runtime_test.cpp")) << p.file;
      EXPECT_EQ(p.line, kPanicLine);
      EXPECT_GT(p.column, 0u);
    } else {
      EXPECT_EQ(p.file, "unknown_location");
      EXPECT_EQ(p.line, 0u);
      EXPECT_EQ(p.column, 0u);
    }
  }
  // Every worker still serves tasks.
  Counter done;
  for (int i = 0; i < 50; ++i) spawn(count_task(&done));
  EXPECT_TRUE(done.wait_until_at_least(50));
  // Exactly the three expected reports: the 50 counting tasks must not have added one.
  EXPECT_EQ(panics.count(), std::size(cases));
}

TEST(PanicHook, DefaultHookWritesTheReportToStderr) {
  set_panic_hook(nullptr);
  std::string out;
  // A thread of its own takes the name, so the test thread keeps the one it had.
  std::thread([&] {
    set_thread_name("reporter");
    testing::internal::CaptureStderr();
    // A plain exception has no location, so its report leaves out the "at file:line:column" part
    // that the next call prints.
    report_panic(std::make_exception_ptr(std::runtime_error("boom")));
    default_panic_hook(PanicInfo{"reporter", "bad state", "src/x.cpp", 12, 5});
    out = testing::internal::GetCapturedStderr();
  }).join();
  EXPECT_EQ(out,
            "thread 'reporter' panicked:\nboom\n"
            "thread 'reporter' panicked at src/x.cpp:12:5:\nbad state\n");
}

TEST(PanicHook, NewHookCanChainToThePreviousOne) {
  PanicRecorder first;
  // Taken before the new hook is set, so it still leads to the recorder.
  PanicHook previous = panic_hook();
  std::vector<std::string> order;
  set_panic_hook([&](const PanicInfo& info) {
    order.push_back("second " + info.message);
    previous(info);
  });
  // Joining makes it certain that the hook has finished with order before it is read.
  std::thread([] { report_panic(std::make_exception_ptr(std::logic_error("x"))); }).join();
  EXPECT_EQ(order, std::vector<std::string>{"second x"});
  auto got = first.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread_name, "_unknown");  // the thread had no name
}

// Blocking jobs wait on this until the test lets them go.
struct Gate {
  // Guards all the fields below; cv announces changes to running, finished and open alike.
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int high_water = 0;
  int finished = 0;
  bool open = false;
  std::set<std::thread::id> threads;
};

Task<void> gated_job(Gate* g) {
  Result<void> r = co_await spawn_blocking([g] {
    std::unique_lock lk(g->m);
    g->threads.insert(std::this_thread::get_id());
    // The increment happens inside the call, so the peak includes this job.
    g->high_water = std::max(g->high_water, ++g->running);
    g->cv.notify_all();
    // Waiting releases the mutex, which is how hundreds of jobs can be in here at once. A job that
    // starts after the gate has opened passes straight through.
    g->cv.wait(lk, [g] { return g->open; });
    --g->running;
  });
  // Runs on a worker after the job has ended and released the mutex, so taking it again cannot
  // deadlock.
  std::lock_guard lk(g->m);
  if (r) ++g->finished;
  g->cv.notify_all();
}

TEST(Blocking, PoolNeverExceedsItsThreadLimitAndQueuesTheRest) {
  // 600 jobs for 512 threads leave 88 that can start only once the gate is open and a thread comes
  // free.
  constexpr int kJobs = 600;
  constexpr int kMax = 512;
  CurrentRuntime cr(2, kMax);
  Gate g;
  for (int i = 0; i < kJobs; ++i) spawn(gated_job(&g));
  {
    std::unique_lock lk(g.m);
    // All the pool's threads are busy; the other jobs can only queue.
    ASSERT_TRUE(g.cv.wait_for(lk, test::kHangGuard, [&] { return g.running == kMax; }));
    EXPECT_LE(cr.rt().blocking_thread_count(), static_cast<size_t>(kMax));
    g.open = true;
    g.cv.notify_all();
    ASSERT_TRUE(g.cv.wait_for(lk, test::kHangGuard, [&] { return g.finished == kJobs; }));
  }
  // Equality checks both sides: the pool grew to its limit, and the 88 queued jobs never pushed it
  // past that.
  EXPECT_EQ(g.high_water, kMax);
  EXPECT_LE(g.threads.size(), static_cast<size_t>(kMax));
  EXPECT_LE(cr.rt().blocking_thread_count(), static_cast<size_t>(kMax));
}

Task<void> blocking_outcomes(std::vector<std::string>* out) {
  Result<int> value = co_await spawn_blocking([] { return 6 * 7; });
  out->push_back(value ? std::to_string(*value) : value.error().render());

  // The awaiter learns only "background task failed"; the exception's own text reaches the panic
  // hook.
  Result<int> thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("job exploded"); });
  out->push_back(thrown ? "value" : thrown.error().render());

  // A job returning a Result is flattened, not nested.
  Result<std::string> nested = co_await spawn_blocking([]() -> Result<std::string> { return fail("not found"); });
  out->push_back(nested ? *nested : nested.error().render());

  Result<void> nothing = co_await spawn_blocking([] {});
  out->push_back(nothing ? "ok" : nothing.error().render());

  Result<std::string> name = co_await spawn_blocking([] { return thread_name(); });
  out->push_back(name ? *name : name.error().render());
}

TEST(Blocking, ResultsAndFailures) {
  PanicRecorder panics;
  CurrentRuntime cr(2);
  std::vector<std::string> out;
  test::block_on(cr.rt(), blocking_outcomes(&out));
  EXPECT_EQ(out, (std::vector<std::string>{"42", "background task failed", "not found", "ok", "blocking"}));
  // The exception was a panic of the blocking thread.
  auto got = panics.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "job exploded");
  EXPECT_EQ(got[0].thread_name, "blocking");
}

// Every item is run once, in at most `most` chunks of at least `least`
// items each (the last may hold fewer), and a chunk that throws fails the
// whole.
Task<void> chunked(std::size_t count, std::size_t least, std::size_t most, std::vector<int>* runs,
                   std::atomic<std::size_t>* chunks, Result<void>* outcome) {
  // One slot per item, sized before any chunk starts. Chunks cover separate ranges, so they write
  // to the vector without a lock, while the chunk counter they share is atomic.
  runs->assign(count, 0);
  std::function<void(std::size_t, std::size_t)> run = [runs, chunks](std::size_t begin, std::size_t end) {
    chunks->fetch_add(1);
    for (std::size_t i = begin; i < end; ++i) ++(*runs)[i];
  };
  *outcome = co_await run_blocking_chunks(count, least, most, std::move(run));
}

Task<void> chunk_throws(Result<void>* outcome) {
  std::function<void(std::size_t, std::size_t)> run = [](std::size_t begin, std::size_t) {
    // Only the first chunk throws; the others return normally, so a single failure has to decide
    // the outcome.
    if (begin == 0) throw std::runtime_error("chunk exploded");
  };
  *outcome = co_await run_blocking_chunks(100, 10, 4, std::move(run));
}

TEST(Blocking, ChunksRunEveryItemOnceAndAThrowFailsTheWhole) {
  CurrentRuntime cr(2);
  // The expected chunks equal count / least rounded up, but no more than most. 100 / 32 rounds up
  // to 4; 10000 / 512 would give 20 and is held to 4; 7 / 1 gives 7, below the limit of 8.
  const struct {
    std::size_t count, least, most, chunks;
  } cases[] = {{0, 32, 4, 0}, {1, 32, 4, 1}, {31, 32, 4, 1}, {100, 32, 4, 4}, {10000, 512, 4, 4}, {10000, 5000, 4, 2},
               {7, 1, 8, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " items, " + std::to_string(c.least) + " at least, " +
                 std::to_string(c.most) + " chunks at most");
    std::vector<int> runs;
    std::atomic<std::size_t> chunks{0};
    Result<void> outcome;
    test::block_on(cr.rt(), chunked(c.count, c.least, c.most, &runs, &chunks, &outcome));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(chunks.load(), c.chunks);
    // With no items this holds for an empty vector, so there the chunk count of 0 is the real
    // check.
    EXPECT_TRUE(std::ranges::all_of(runs, [](int n) { return n == 1; }));
  }
  PanicRecorder panics;
  Result<void> outcome;
  test::block_on(cr.rt(), chunk_throws(&outcome));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "background task failed");
  EXPECT_EQ(panics.wait_for(1).at(0).message, "chunk exploded");
}

// The job's failure is ready, but its caller is destroyed with the runtime
// before it could resume and read it.
Task<void> caller_of_a_late_failure(std::atomic<bool>* started) {
  // Fetched on the worker and captured by reference, so that the job can watch for the context
  // being stopped.
  boost::asio::io_context& io = Runtime::current().io();
  Result<void> r = co_await spawn_blocking([&io, started]() -> Result<void> {
    started->store(true);
    const auto give_up = std::chrono::steady_clock::now() + test::kHangGuard;
    // Keeps the job running until shutdown has stopped the context, so its failure arrives when
    // the caller can no longer be resumed. The time limit ends the job even if the stop never
    // comes.
    while (!io.stopped() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fail("late");
  });
  ADD_FAILURE() << "the caller resumed after its runtime shut down";
  ignore_error(r, "not expected here");
}

TEST(Blocking, AFailureWhoseCallerWentWithTheRuntimeIsLetGo) {
  // Declared outside the block, so it outlives the runtime whose job writes to it.
  std::atomic<bool> started{false};
  {
    CurrentRuntime cr(2);
    spawn(caller_of_a_late_failure(&started));
    const auto give_up = std::chrono::steady_clock::now() + test::kHangGuard;
    while (!started.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // Shutting down before the job has started would not test a failure that arrives late.
    ASSERT_TRUE(started.load());
    // The unread failure must not stop the process here.
    cr.rt().shutdown();
  }
}

TEST(ThreadName, LogicalNameIsKeptWhole_SystemNameIsCutToFit) {
  struct Case {
    std::string name;
    std::string system;
  };
  // Linux allows 15 bytes and a terminating zero. "analytics-panic" is exactly 15. In the last
  // case 14 letters are followed by a two-byte character, so cutting at 15 would split it and the
  // name stops at 14.
  const Case cases[] = {
      {"short", "short"},
      {"analytics-panic-hook-thread", "analytics-panic"},
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},  // no half of a UTF-8 sequence
  };
  for (const auto& c : cases) {
    std::string logical, system;
    // Each name is set on a fresh thread, which leaves the test thread's own name alone.
    std::thread([&] {
      set_thread_name(c.name);
      logical = thread_name();
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      system = buf;
    }).join();
    EXPECT_EQ(logical, c.name);
    EXPECT_EQ(system, c.system);
  }
}

}  // namespace
}  // namespace quenlo::runtime
