/*
 * Checks the runtime's coroutine primitives (mutex, once-cell, readiness flag, join set, watch
 * channel) by forcing tasks into a chosen interleaving and comparing what they logged. Tasks are
 * spawned from the test thread and held at known points by one-slot channels, counters or a gate;
 * block_on then runs one more task to its end, which gives the queued ones their turn. The tasks
 * work through pointers to test locals, so a test has to see its tasks finished before those
 * locals go. Cancellation is checked by dropping a join set and counting the frames that were
 * destroyed.
 */
#include "runtime/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"

namespace quenlo::runtime {
namespace {

using test::Counter;
using test::JobGate;
using test::Probe;
using test::CurrentRuntime;
using test::PanicRecorder;

// With one worker, tasks run in the order they were started until they
// suspend, which makes the interleavings below exact.

// ---------------------------------------------------------------- AsyncMutex

Task<void> hold_across_wait(AsyncMutex* m, Receiver<int> go, std::vector<std::string>* log) {
  AsyncMutex::Guard g = co_await m->lock();
  log->push_back("a locked");
  (void)co_await go.recv();  // suspended while holding the mutex
  // Logged before the unlock itself: the guard is released when this frame ends, so "b locked" can
  // only come after this line.
  log->push_back("a unlocks");
}

Task<void> second_locker(AsyncMutex* m, std::vector<std::string>* log) {
  log->push_back("b waits");
  AsyncMutex::Guard g = co_await m->lock();
  log->push_back("b locked");
}

Task<void> releaser(AsyncMutex* m, Sender<int> go, std::vector<std::string>* log) {
  // Runs while the first task is parked with the mutex held, so the attempt fails. Sending only
  // afterwards keeps the refusal ahead of "a unlocks" in the log.
  log->push_back(m->try_lock() ? "try_lock won" : "try_lock refused");
  (void)co_await go.send(1);
}

TEST(AsyncMutex, KeepsTwoTasksApartAcrossASuspension) {
  CurrentRuntime cr(1);
  AsyncMutex m;
  std::vector<std::string> log;
  auto [tx, rx] = channel<int>(1);
  spawn(hold_across_wait(&m, std::move(rx), &log));
  spawn(second_locker(&m, &log));
  test::block_on(cr.rt(), releaser(&m, std::move(tx), &log));
  // Two turns are given because the wake-ups are chained: the sent value resumes the holder, and
  // only its release lets the second locker go on.
  test::block_on(cr.rt(), test::yield());
  test::block_on(cr.rt(), test::yield());
  EXPECT_EQ(log, (std::vector<std::string>{"a locked", "b waits", "try_lock refused", "a unlocks", "b locked"}));
  EXPECT_TRUE(m.try_lock());
}

Task<void> contend(AsyncMutex* m, int* inside, int* overlaps, int rounds, Counter* done) {
  for (int i = 0; i < rounds; ++i) {
    AsyncMutex::Guard g = co_await m->lock();
    // A plain int that only the mutex protects. A holder raises it from 0 to 1; a second task let
    // in during the yield would raise it to 2 and be counted.
    if (++*inside != 1) ++*overlaps;
    co_await test::yield();
    --*inside;
  }
  // Reached after the last round's guard has left its scope, so once all 8 tasks have counted, the
  // mutex is free and the test's try_lock meets no holder.
  done->add();
}

TEST(AsyncMutex, ExcludesOnManyWorkers) {
  constexpr int kTasks = 8;
  CurrentRuntime cr(4);
  AsyncMutex m;
  int inside = 0, overlaps = 0;
  Counter done;
  for (int i = 0; i < kTasks; ++i) spawn(contend(&m, &inside, &overlaps, 200, &done));
  ASSERT_TRUE(done.wait_until_at_least(kTasks));
  auto g = m.try_lock();  // also orders the reads below after the tasks' writes
  ASSERT_TRUE(g);
  EXPECT_EQ(overlaps, 0);
}

// ---------------------------------------------------------------- OnceCell

struct InitLog {
  std::vector<std::string> lines;
  int running = 0;
  // High-water mark of running. It stays at 1 as long as no initialiser starts before the previous
  // one has finished.
  int most_running = 0;
};

Task<Result<int>> slow_failing_init(Receiver<int>* go, InitLog* log) {
  log->most_running = std::max(log->most_running, ++log->running);
  log->lines.push_back("first init starts");
  (void)co_await go->recv();
  // Lowered only after the wait, so a suspended initialiser still counts as running and an
  // overlapping start would push most_running to 2.
  --log->running;
  co_return fail("no config yet");
}

Task<Result<int>> good_init(InitLog* log) {
  log->most_running = std::max(log->most_running, ++log->running);
  log->lines.push_back("second init runs");
  co_await test::yield();
  --log->running;
  co_return 42;
}

Task<void> first_waiter(OnceCell<int>* cell, Receiver<int> go, InitLog* log) {
  // The initialiser gets a pointer to go, which lives in this frame; the frame stays suspended
  // here until the initialiser is done.
  auto r = co_await cell->get_or_try_init([&] { return slow_failing_init(&go, log); });
  log->lines.push_back(r ? "first got value" : "first got " + r.error().render());
}

Task<void> second_waiter(OnceCell<int>* cell, InitLog* log) {
  auto r = co_await cell->get_or_try_init([log] { return good_init(log); });
  log->lines.push_back(r ? "second got " + std::to_string(**r) : "second got " + r.error().render());
}

Task<void> late_waiter(OnceCell<int>* cell, InitLog* log) {
  // This lambda is itself a coroutine and reads log through its closure, so the closure must
  // outlive the run. It returns 0 rather than 42, so a needless second initialisation would show
  // in the result as well as in the log.
  auto r = co_await cell->get_or_try_init([log]() -> Task<Result<int>> {
    log->lines.push_back("late init ran");
    co_return 0;
  });
  log->lines.push_back(r ? "late got " + std::to_string(**r) : "late got error");
}

TEST(OnceCell, FailedInitialisationIsRetriedByTheNextWaiter) {
  CurrentRuntime cr(1);
  OnceCell<int> cell;
  InitLog log;
  auto [tx, rx] = channel<int>(1);
  spawn(first_waiter(&cell, std::move(rx), &log));
  spawn(second_waiter(&cell, &log));  // waits: an initialiser is running
  test::block_on(cr.rt(), [](Sender<int> go) -> Task<void> { (void)co_await go.send(1); }(std::move(tx)));
  test::block_on(cr.rt(), test::yield());
  test::block_on(cr.rt(), test::yield());
  test::block_on(cr.rt(), late_waiter(&cell, &log));
  // The failure goes back to the first caller alone. The second waiter does not inherit that error
  // but runs its own initialiser, and its 42 is what the late caller finds.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"first init starts", "first got no config yet", "second init runs",
                                                 "second got 42", "late got 42"}));
  EXPECT_EQ(log.most_running, 1);
  ASSERT_TRUE(cell.get());
  EXPECT_EQ(*cell.get(), 42);
}

// ---------------------------------------------------------------- Ready

Task<void> await_ready(Ready ready, std::vector<std::string>* log, std::string who) {
  // The parameter is a copy, yet the test sets its own object, so copies must share one state for
  // this wait to end.
  Result<void> r = co_await ready.wait();
  log->push_back(who + (r ? " ok" : " " + r.error().render()));
}

TEST(Ready, WaitersResumeWithTheFirstOutcomeAndLaterOnesSeeItAtOnce) {
  CurrentRuntime cr(1);
  Ready ready;
  std::vector<std::string> log;
  spawn(await_ready(ready, &log, "a"));
  spawn(await_ready(ready, &log, "b"));
  test::block_on(cr.rt(), test::yield());
  EXPECT_THAT(log, ::testing::IsEmpty()) << "nobody passes before the outcome is set";
  EXPECT_FALSE(ready.is_set());
  EXPECT_TRUE(ready.set(fail("table missing")));
  EXPECT_FALSE(ready.set(Result<void>{})) << "the first outcome stays";
  // Lets both parked waiters log before the late one starts; the comparison below depends on that
  // order.
  test::block_on(cr.rt(), test::yield());
  test::block_on(cr.rt(), await_ready(ready, &log, "late"));
  EXPECT_EQ(log, (std::vector<std::string>{"a table missing", "b table missing", "late table missing"}));
}

// ---------------------------------------------------------------- JoinSet

Task<int> wait_then_return(std::shared_ptr<Receiver<int>> go, int value) {
  (void)co_await go->recv();
  co_return value;
}

// Opens one gate at a time and joins before opening the next, so a single task can have finished
// at each join. Spawned as 100, 101, 102 and opened as 2, 0, 1, they must come out as 102, 100,
// 101.
Task<void> join_in_order(JoinSet<int>* set, std::vector<Sender<int>>* gates, std::vector<std::string>* log) {
  for (int which : {2, 0, 1}) {
    (void)co_await (*gates)[which].send(1);
    std::optional<Result<int>> r = co_await set->join_next();
    // Two layers to tell apart: an empty optional means no member is left to join, while an error
    // inside the Result means a member failed.
    log->push_back(!r ? "none" : *r ? std::to_string(**r) : r->error().render());
  }
  std::optional<Result<int>> end = co_await set->join_next();
  log->push_back(end ? "more" : "none");
}

TEST(JoinSet, ResultsComeInCompletionOrder) {
  CurrentRuntime cr(3);
  JoinSet<int> set;
  std::vector<Sender<int>> gates;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = channel<int>(1);
    gates.push_back(std::move(tx));
    set.spawn(wait_then_return(std::make_shared<Receiver<int>>(std::move(rx)), 100 + i));
  }
  EXPECT_EQ(set.size(), 3u);
  std::vector<std::string> log;
  test::block_on(cr.rt(), join_in_order(&set, &gates, &log));
  EXPECT_EQ(log, (std::vector<std::string>{"102", "100", "101", "none"}));
  EXPECT_TRUE(set.empty());
}

Task<void> failing_member() {
  co_await test::yield();
  throw std::runtime_error("member failed");
}

TEST(JoinSet, AThrowingTaskIsAPanicAndAnError) {
  // Declared before the runtime and so destroyed after it: the hook points at this recorder while
  // workers may still report.
  PanicRecorder panics;
  CurrentRuntime cr(2);
  JoinSet<void> set;
  set.spawn(failing_member());
  std::optional<Result<void>> r = test::block_on(cr.rt(), set.join_next());
  ASSERT_TRUE(r && !*r);
  // The joiner gets only this general text; the exception's own message goes to the panic hook.
  EXPECT_EQ(r->error().render(), "background task failed");
  auto got = panics.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "member failed");
}

Task<int> never_fed(Receiver<int> rx, Counter* started, Counter* ended) {
  Probe probe(ended);
  // Counted after the probe exists, so every task seen as started is certain to count its end when
  // its frame is destroyed.
  started->add();
  std::optional<int> v = co_await rx.recv();
  co_return v.value_or(-1);
}

Task<void> lock_forever(AsyncMutex* m, Counter* started, Counter* ended) {
  Probe probe(ended);
  started->add();
  AsyncMutex::Guard g = co_await m->lock();
  ADD_FAILURE() << "a cancelled waiter got the mutex";
}

TEST(JoinSet, DroppingTheSetCancelsTheRunningTasks) {
  constexpr int kTasks = 5;
  PanicRecorder panics;
  CurrentRuntime cr(2);
  Counter started, ended;
  std::vector<Sender<int>> keep_open;  // the receivers never see an end
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  {
    JoinSet<int> ints;
    JoinSet<void> lockers;
    for (int i = 0; i < kTasks; ++i) {
      auto [tx, rx] = channel<int>(1);
      keep_open.push_back(std::move(tx));
      ints.spawn(never_fed(std::move(rx), &started, &ended));
    }
    lockers.spawn(lock_forever(&m, &started, &ended));
    // All 6 tasks must have begun before the sets are dropped. One cancelled before its first line
    // would never build its probe, and the wait for 6 ends would run into the hang guard.
    ASSERT_TRUE(started.wait_until_at_least(kTasks + 1));
  }
  ASSERT_TRUE(ended.wait_until_at_least(kTasks + 1));
  EXPECT_EQ(panics.count(), 0u);  // a cancellation is not a panic
  // The cancelled waiter does not take the mutex when it is released.
  held.reset();
  EXPECT_TRUE(m.try_lock());
}

// A blocking job that writes into the frame of a task cancelled meanwhile:
// the task waits for the job before the cancellation takes effect.

Task<void> frame_writing_job(JobGate* gate, Counter* ended, std::vector<std::string>* log) {
  Probe probe(ended);
  std::string written;
  // The lambda holds references to locals of this frame and runs on another thread, so the frame
  // must not be destroyed before the job returns.
  Result<void> r = co_await spawn_blocking([&] {
    std::unique_lock lk(gate->m);
    gate->started = true;
    gate->cv.notify_all();
    // Waiting releases the gate's mutex, which lets the test take it and set open. The write below
    // therefore happens after the set has been dropped.
    gate->cv.wait(lk, [&] { return gate->open; });
    written = "job wrote into the frame";
  });
  log->push_back(r ? written : r.error().render());
  co_await test::yield();  // the cancellation takes effect here
  log->push_back("not reached");
}

TEST(JoinSet, CancellationWaitsForTheBlockingJobOfTheTask) {
  PanicRecorder panics;
  CurrentRuntime cr(2);
  JobGate gate;
  Counter ended;
  std::vector<std::string> log;
  {
    JoinSet<void> set;
    set.spawn(frame_writing_job(&gate, &ended, &log));
    // Declared after the set, so it unlocks before the set is destroyed, and the drop happens with
    // the gate's mutex free and the job still waiting.
    std::unique_lock lk(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(lk, test::kHangGuard, [&] { return gate.started; }));
  }
  {
    std::lock_guard lk(gate.m);
    gate.open = true;
    gate.cv.notify_all();
  }
  // Besides waiting for the frame to go, the counter's lock orders the read of log after the
  // task's writes.
  ASSERT_TRUE(ended.wait_until_at_least(1));
  EXPECT_EQ(log, std::vector<std::string>{"job wrote into the frame"});
  EXPECT_EQ(panics.count(), 0u);
}

// ---------------------------------------------------------------- watch

Task<void> watcher(WatchReceiver<std::string> rx, std::vector<std::string>* seen, Counter* ready) {
  ready->add();
  // (No co_await in a loop condition: GCC 12 miscompiles it.)
  while (true) {
    bool changed = co_await rx.changed();
    if (!changed) break;
    // A plain borrow is enough because changed() has already marked the value as seen; otherwise
    // the loop would log the same value again.
    seen->push_back(rx.borrow());
  }
  seen->push_back("closed");
}

TEST(Watch, ReceiverSeesTheLatestValueAndTheEnd) {
  CurrentRuntime cr(1);
  auto [tx, rx] = watch<std::string>("idle");
  EXPECT_FALSE(rx.has_changed());
  std::vector<std::string> seen;
  Counter ready;
  spawn(watcher(rx, &seen, &ready));
  ASSERT_TRUE(ready.wait_until_at_least(1));
  test::block_on(cr.rt(), test::yield());  // the watcher is parked now
  tx.send("running");
  // The predicate compares "running" with "nothing" and returns false, so no change is announced;
  // a wake-up here would add an entry to seen.
  EXPECT_FALSE(tx.send_if_modified([](std::string& v) { return v == "nothing"; }));
  test::block_on(cr.rt(), test::yield());
  // Both sends happen on the only worker, so the watcher wakes once and sees
  // only the latest value.
  test::block_on(cr.rt(), [](WatchSender<std::string>* w) -> Task<void> {
    w->send("done");
    w->send("done twice");
    co_return;
  }(&tx));
  // This receiver has not looked since "idle". The watcher works on a copy with its own seen mark,
  // so what it consumed does not count here.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "done twice");
  EXPECT_FALSE(rx.has_changed());
  WatchReceiver<std::string> late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  { auto gone = std::move(tx); }
  // The block above destroyed the only sender, which is what makes changed() return false and ends
  // the watcher's loop.
  test::block_on(cr.rt(), test::yield());
  test::block_on(cr.rt(), test::yield());
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "done twice", "closed"}));
}

}  // namespace
}  // namespace quenlo::runtime
