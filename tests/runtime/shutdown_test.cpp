#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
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

// What the parked tasks below wait on. Made before the runtime and destroyed
// after it, as the application's own objects may be.
struct Blockers {
  Blockers() {
    auto [tx, rx] = channel<int>(1);
    (void)tx.try_send(0);  // full: a send waits for room
    full_tx.emplace(std::move(tx));
    full_rx.emplace(std::move(rx));
    auto [qtx, qrx] = channel<int>(1);
    quiet_tx.emplace(std::move(qtx));
    quiet_rx.emplace(std::move(qrx));
  }
  std::optional<Sender<int>> full_tx;
  std::optional<Receiver<int>> full_rx;
  std::optional<Sender<int>> quiet_tx;  // empty, and open for ever
  std::optional<Receiver<int>> quiet_rx;
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> mutex_held = mutex.try_lock();
  std::pair<WatchSender<int>, WatchReceiver<int>> watched = watch(0);
};

Task<void> recv_forever(std::shared_ptr<int> held, Receiver<int>* rx) {
  (void)co_await rx->recv();
  *held = 1;
}

Task<void> drain_forever(std::shared_ptr<int> held, Receiver<int>* rx) {
  (void)co_await rx->recv();
  (void)co_await rx->recv();  // the first value was there already
  *held = 1;
}

Task<void> send_forever(std::shared_ptr<int> held, Sender<int> tx) {
  (void)co_await tx.send(1);
  *held = 1;
}

Task<void> lock_forever(std::shared_ptr<int> held, AsyncMutex* m) {
  AsyncMutex::Guard g = co_await m->lock();
  *held = 1;
}

Task<void> watch_forever(std::shared_ptr<int> held, WatchReceiver<int> rx) {
  (void)co_await rx.changed();
  *held = 1;
}

Task<void> join_forever(std::shared_ptr<int> held, Receiver<int>* rx) {
  JoinSet<void> set;
  set.spawn(drain_forever(held, rx));
  (void)co_await set.join_next();
  *held = 1;
}

struct ParkedCase {
  const char* name;
  std::function<Task<void>(std::shared_ptr<int>, Blockers&)> start;
};

void PrintTo(const ParkedCase& c, std::ostream* os) { *os << c.name; }

class ParkedAtShutdown : public ::testing::TestWithParam<ParkedCase> {};

TEST_P(ParkedAtShutdown, TaskIsDestroyedAndReleasesWhatItHolds) {
  Blockers b;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    test::CurrentRuntime cr(1);
    spawn(GetParam().start(std::move(held), b));
    // One worker runs tasks in order: the one above has parked by the time
    // this one runs.
    test::block_on(cr.rt(), test::yield());
    ASSERT_FALSE(watch.expired());

    cr.rt().shutdown();
    EXPECT_TRUE(watch.expired()) << "the parked task still holds what it had";
  }
  // The primitives outlive the runtime and still work: a waiter destroyed
  // while parked is not handed the mutex.
  b.mutex_held.reset();
  EXPECT_TRUE(b.mutex.try_lock());
  b.watched.first.send(1);
  EXPECT_EQ(b.quiet_tx->try_send(1), TrySend::ok);
}

INSTANTIATE_TEST_SUITE_P(
    Primitives, ParkedAtShutdown,
    ::testing::Values(
        ParkedCase{"ChannelRecv", [](auto held, Blockers& b) { return recv_forever(std::move(held), &*b.quiet_rx); }},
        ParkedCase{"ChannelSend", [](auto held, Blockers& b) { return send_forever(std::move(held), *b.full_tx); }},
        ParkedCase{"MutexLock", [](auto held, Blockers& b) { return lock_forever(std::move(held), &b.mutex); }},
        ParkedCase{"WatchChanged",
                   [](auto held, Blockers& b) { return watch_forever(std::move(held), b.watched.second); }},
        ParkedCase{"JoinNext", [](auto held, Blockers& b) { return join_forever(std::move(held), &*b.full_rx); }}),
    [](const ::testing::TestParamInfo<ParkedCase>& info) { return std::string(info.param.name); });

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
