// A scope owns its background tasks: closing it cancels and awaits them.
#include "runtime/scope.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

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

Task<void> wait_forever(Receiver<int> rx, Counter* started, Counter* ended) {
  // A local, so it is destroyed when the cancellation unwinds the coroutine out of recv(); that is
  // how a test sees the task end.
  Probe probe(ended);
  started->add();
  (void)co_await rx.recv();
  ADD_FAILURE() << "a closed scope's task went on";
}

// Blocked in a job that writes into its frame: cancelling it must wait for the job.

Task<void> in_blocking_job(JobGate* gate, Counter* ended, std::string* written) {
  Probe probe(ended);
  // The job captures this coroutine's parameters by reference, so the frame has to stay alive
  // until the job returns, even when the task has been cancelled.
  Result<void> r = co_await spawn_blocking([&] {
    std::unique_lock lk(gate->m);
    gate->started = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->open; });
    *written = "job wrote into the frame";
  });
  if (!r) *written = r.error().render();
  co_await test::yield();  // the cancellation takes effect here
  *written += ", then went on";
}

Task<void> finishes(Counter* done) {
  co_await test::yield();
  done->add();
}

Task<void> throws() {
  co_await test::yield();
  throw std::runtime_error("scope member failed");
}

TEST(TaskScope, CloseCancelsTheRunningTasksAndReturnsOnceTheyEnded) {
  constexpr int kTasks = 4;
  PanicRecorder panics;
  CurrentRuntime cr(2);
  Counter started, ended, done;
  std::vector<Sender<int>> keep_open;  // the receivers never see an end
  TaskScope scope;
  for (int i = 0; i < kTasks; ++i) {
    auto [tx, rx] = channel<int>(1);
    // Without a kept sender, recv() would return the end and the task would run on into its
    // ADD_FAILURE.
    keep_open.push_back(std::move(tx));
    ASSERT_TRUE(scope.spawn(wait_forever(std::move(rx), &started, &ended)));
  }
  // One member that ends by itself, so close() meets finished tasks as well as waiting ones.
  ASSERT_TRUE(scope.spawn(finishes(&done)));
  ASSERT_TRUE(started.wait_until_at_least(kTasks));
  ASSERT_TRUE(done.wait_until_at_least(1));

  scope.close();
  EXPECT_EQ(ended.value(), kTasks);  // no wait: close returned after them
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_EQ(panics.count(), 0u);  // a cancellation is not a panic

  // A closed scope starts nothing; closing again returns at once.
  Counter late;
  EXPECT_FALSE(scope.spawn(finishes(&late)));
  scope.close();
  // Gives a task started by mistake a turn to run before the counter is checked.
  test::block_on(cr.rt(), test::yield());
  EXPECT_EQ(late.value(), 0);
}

TEST(TaskScope, CloseWaitsForTheBlockingJobOfACancelledTask) {
  PanicRecorder panics;
  CurrentRuntime cr(2);
  JobGate gate;
  Counter ended;
  std::string written;
  TaskScope scope;
  ASSERT_TRUE(scope.spawn(in_blocking_job(&gate, &ended, &written)));
  {
    std::unique_lock lk(gate.m);
    // The job must be running before cancel(), or the cancellation would not meet a task that is
    // waiting for one.
    ASSERT_TRUE(gate.cv.wait_for(lk, test::kHangGuard, [&] { return gate.started; }));
  }
  // Cancelled while in the job: the cancellation waits for the job's end.
  scope.cancel();
  int ended_at_close = -1;
  // close() blocks until the job ends, and the job ends only when this test opens the gate, so
  // closing needs another thread.
  std::thread closer([&] {
    scope.close();
    // Sampled as soon as close() returns, so a task that ended later would not be counted; -1
    // would mean the closer never got here.
    ended_at_close = ended.value();
  });
  {
    std::lock_guard lk(gate.m);
    gate.open = true;
    gate.cv.notify_all();
  }
  closer.join();
  EXPECT_EQ(ended_at_close, 1);
  // The missing ", then went on" shows that the cancellation took effect at the yield after the
  // job, neither earlier nor not at all.
  EXPECT_EQ(written, "job wrote into the frame");
  EXPECT_EQ(panics.count(), 0u);
}

TEST(TaskScope, AThrowingTaskIsAPanicAndLeavesTheScope) {
  PanicRecorder panics;
  CurrentRuntime cr(2);
  TaskScope scope;
  ASSERT_TRUE(scope.spawn(throws()));
  // Waits for the throw before closing, so that close() cannot cancel the task first.
  auto got = panics.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "scope member failed");
  scope.close();
  EXPECT_EQ(scope.running(), 0u);
}

TEST(TaskScope, OnlyACancellationIsOne) {
  // Turns whatever make throws into an exception_ptr, which is null if it throws nothing.
  auto thrown = [](auto make) {
    try {
      make();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  // The error code decides. The same exception type with timed_out is no cancellation, nor is
  // another type whose text merely reads "operation aborted".
  EXPECT_TRUE(is_cancellation(thrown(
      [] { throw boost::system::system_error(boost::asio::error::operation_aborted); })));
  EXPECT_FALSE(is_cancellation(thrown([] { throw boost::system::system_error(boost::asio::error::timed_out); })));
  EXPECT_FALSE(is_cancellation(thrown([] { throw std::runtime_error("operation aborted"); })));
  EXPECT_FALSE(is_cancellation(nullptr));
}

}  // namespace
}  // namespace quenlo::runtime
