#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"

namespace quenlo::runtime {
namespace {

using namespace std::chrono_literals;
using test::Counter;

// Parks on a timer that never fires in a test's lifetime, holding `held`.
Task<void> parked(std::shared_ptr<int> held, Counter* started) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 24h);
  started->add();
  co_await timer.async_wait(boost::asio::use_awaitable);
  *held = 1;
}

Task<void> never_runs(std::shared_ptr<int> held) {
  *held = 1;
  co_return;
}

TEST(Shutdown, DestroysUnfinishedTasksBeforeTheRuntimeGoes) {
  test::CurrentRuntime cr(2);
  Runtime& rt = cr.rt();
  Counter started;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  spawn(parked(std::move(held), &started));
  ASSERT_TRUE(started.wait_until_at_least(1));
  // An I/O object that outlives the shutdown, as the application's own do.
  std::optional<boost::asio::steady_timer> outliving(std::in_place, rt.io(), 24h);
  outliving->async_wait([](boost::system::error_code) {});

  rt.shutdown();
  EXPECT_TRUE(watch.expired()) << "the parked task still holds what it had";
  outliving.reset();
  rt.shutdown();  // a second call changes nothing
}

TEST(Shutdown, WorkGivenAfterwardsIsDroppedUnrun) {
  test::CurrentRuntime cr(1);
  Runtime& rt = cr.rt();
  rt.shutdown();

  std::optional<bool> ran;
  rt.submit_blocking([&](bool run) { ran = run; });
  EXPECT_EQ(ran, std::optional<bool>(false));

  auto held = std::make_shared<int>(0);
  spawn(never_runs(held));
  EXPECT_EQ(*held, 0);
}

}  // namespace
}  // namespace quenlo::runtime
