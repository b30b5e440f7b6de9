// A task run on a strand of its own: its result, its exception, and the
// cancellation of whoever waits for it.
#include "runtime/run_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/scope.hpp"
#include "runtime/test_support.hpp"

namespace quenlo::runtime {
namespace {

using test::Counter;
using test::CurrentRuntime;
using test::PanicRecorder;
using test::Probe;

boost::asio::any_io_executor own_strand() { return boost::asio::make_strand(Runtime::current().io()); }

Task<std::string> answers(std::string text) {
  co_await test::yield();
  co_return text + " from the strand";
}

Task<int> fails() {
  co_await test::yield();
  throw std::runtime_error("the task failed");
}

Task<std::string> caller() {
  std::string answer = co_await run_on(own_strand(), answers("hello"));
  try {
    (void)co_await run_on(own_strand(), fails());
  } catch (const std::runtime_error& e) {
    answer += ", then " + std::string(e.what());
  }
  co_return answer;
}

TEST(RunOn, GivesTheTasksResultAndRethrowsWhatItThrew) {
  CurrentRuntime cr(2);
  EXPECT_EQ(test::block_on(cr.rt(), caller()), "hello from the strand, then the task failed");
}

// Waits on a channel that never delivers, until it is cancelled.
Task<int> waits_until_cancelled(Receiver<int> rx, std::vector<std::string>* log, Counter* started) {
  started->add();
  try {
    (void)co_await rx.recv();
    log->push_back("received");
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    log->push_back("inner cancelled");
  }
  // Winding down still takes a turn.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await test::yield();
  log->push_back("inner ended");
  co_return 7;
}

Task<void> waits_for_inner(Receiver<int> rx, std::vector<std::string>* log, Counter* started, Counter* ended) {
  Probe probe(ended);
  const int got = co_await run_on(own_strand(), waits_until_cancelled(std::move(rx), log, started));
  log->push_back("waiter got " + std::to_string(got));
}

TEST(RunOn, ACancelledWaiterPassesItOnAndWaitsForTheTasksEnd) {
  PanicRecorder panics;
  CurrentRuntime cr(2);
  auto [tx, rx] = channel<int>(1);
  std::vector<std::string> log;
  Counter started, ended;
  TaskScope scope;
  ASSERT_TRUE(scope.spawn(waits_for_inner(std::move(rx), &log, &started, &ended)));
  ASSERT_TRUE(started.wait_until_at_least(1));
  scope.close();
  EXPECT_EQ(ended.value(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"inner cancelled", "inner ended", "waiter got 7"}));
  EXPECT_EQ(panics.count(), 0u);
}

Task<void> hops_for_ever(Counter* hops) {
  while (true) {
    (void)co_await run_on(own_strand(), answers("again"));
    hops->add();
  }
}

// Cancellations that meet tasks as they end: none may reach a task that has
// gone (the sanitizers see it if one does).
TEST(RunOn, CancellationsAroundTheTasksEndReachNothingThatHasGone) {
  PanicRecorder panics;
  CurrentRuntime cr(4);
  for (int round = 0; round < 200; ++round) {
    Counter hops;
    TaskScope scope;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(scope.spawn(hops_for_ever(&hops)));
    ASSERT_TRUE(hops.wait_until_at_least(1 + round % 7));
    scope.close();
  }
  EXPECT_EQ(panics.count(), 0u);
}

}  // namespace
}  // namespace quenlo::runtime
