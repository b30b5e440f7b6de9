/*
 * Drives channel senders and receivers as coroutines and compares what arrives, or what each call
 * reports, with an exact list. A test usually spawns one side on the runtime, runs the other
 * through block_on, and reads the shared log or vector once that returns. Sender ownership decides
 * when a receiver sees the end, so tests move or drop their own senders with care. Single-worker
 * cases check exact order; the four-worker case sorts first, because its order is arbitrary.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "runtime/test_support.hpp"

namespace quenlo::runtime {
namespace {

using test::CurrentRuntime;

// With one worker, tasks run in the order they were started until they suspend,
// which makes the interleavings below exact.

Task<void> producer(Sender<int> tx, std::vector<std::string>* log) {
  Result<void> first = co_await tx.send(1);
  log->push_back(first ? "sent 1" : first.error().render());
  Result<void> second = co_await tx.send(2);  // the buffer is full: waits
  log->push_back(second ? "sent 2" : second.error().render());
}

// Holds a sender too, to probe the full buffer before receiving. The probe's 3 is refused, so it
// must not appear among the received values.
Task<void> consumer(Sender<int> tx, Receiver<int> rx, std::vector<std::string>* log) {
  log->push_back(tx.try_send(3) == TrySend::full ? "full" : "room");
  std::optional<int> a = co_await rx.recv();
  // An early end would show in the log as "got -1" instead of reading an empty optional.
  log->push_back("got " + std::to_string(a.value_or(-1)));
  std::optional<int> b = co_await rx.recv();
  log->push_back("got " + std::to_string(b.value_or(-1)));
}

TEST(Channel, SendWaitsForRoom) {
  CurrentRuntime cr(1);
  auto [tx, rx] = channel<int>(1);
  std::vector<std::string> log;
  // Spawned first, so it fills the one slot with 1 and parks on 2 before the consumer starts.
  spawn(producer(tx, &log));
  test::block_on(cr.rt(), consumer(std::move(tx), std::move(rx), &log));
  // Taking 1 makes room, but the only worker is still busy with the consumer, so "got 1" precedes
  // "sent 2".
  EXPECT_EQ(log, (std::vector<std::string>{"sent 1", "full", "got 1", "sent 2", "got 2"}));
}

Task<void> blocked_sender(Sender<int> tx, test::Counter* parked, std::string* out) {
  (void)co_await tx.send(1);
  // Counted before the send that parks, since nothing after it can run until the receiver goes.
  parked->add();
  Result<void> r = co_await tx.send(2);  // full; the receiver goes away meanwhile
  *out = r ? "sent" : r.error().render();
}

Task<void> drop_receiver(Receiver<int> rx) {
  co_await test::yield();
  // A local ends with the coroutine body, so the receiver is gone before block_on returns.
  Receiver<int> gone = std::move(rx);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  CurrentRuntime cr(1);
  auto [tx, rx] = channel<int>(1);
  std::string waiting;
  test::Counter parked;
  spawn(blocked_sender(tx, &parked, &waiting));
  ASSERT_TRUE(parked.wait_until_at_least(1));
  test::block_on(cr.rt(), drop_receiver(std::move(rx)));
  Result<void> late = test::block_on(cr.rt(), tx.send(3));
  // The task parked in send() has resumed by now: one worker, FIFO.
  test::block_on(cr.rt(), test::yield());
  EXPECT_EQ(waiting, "channel-closed");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().render(), "channel-closed");
  // The result must be closed and not full, although nobody ever took the 1 from the single slot.
  EXPECT_EQ(tx.try_send(4), TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
}

Task<void> drain(Receiver<int> rx, std::vector<int>* got) {
  while (true) {
    std::optional<int> v = co_await rx.recv();
    if (!v) break;
    got->push_back(*v);
  }
  // Marks the end, so values sent to this task must not be negative.
  got->push_back(-1);  // the end
}

Task<void> send_then_drop(Sender<int> tx, int value) {
  co_await test::yield();
  (void)co_await tx.send(value);
}

TEST(Channel, ReceiverSeesTheEndWhenTheLastSenderGoes) {
  CurrentRuntime cr(1);
  auto [tx, rx] = channel<int>(4);
  std::vector<int> got;
  // Each task owns one sender and the test keeps none; one left here would keep drain() waiting
  // for ever.
  Sender<int> other = tx;
  spawn(send_then_drop(std::move(tx), 10));
  spawn(send_then_drop(std::move(other), 20));
  // The receiver parks before the senders run, and wakes for each value and for the end.
  test::block_on(cr.rt(), drain(std::move(rx), &got));
  EXPECT_EQ(got, (std::vector<int>{10, 20, -1}));
}

// Takes a pointer so that the receiver outlives the call and the test can go on using it.
Task<std::optional<int>> take_one(Receiver<int>* rx) { co_return co_await rx->recv(); }

// Ready means a receive answers at once: with a value, or with the end.
TEST(Channel, ReadyWhenAValueOrTheEndIsThere) {
  CurrentRuntime cr(1);
  auto [tx, rx] = channel<int>(4);
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(test::block_on(cr.rt(), tx.send(1)));
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(test::block_on(cr.rt(), take_one(&rx)), 1);
  EXPECT_FALSE(rx.ready());
  { Sender<int> gone = std::move(tx); }
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(test::block_on(cr.rt(), take_one(&rx)), std::nullopt);
}

Task<void> produce_range(Sender<int> tx, int from, int count) {
  for (int i = from; i < from + count; ++i) (void)co_await tx.send(i);
}

TEST(Channel, ManyProducersOnManyWorkersLoseNothing) {
  constexpr int kProducers = 6, kEach = 400;
  CurrentRuntime cr(4);
  std::vector<int> got;
  {
    auto [tx, rx] = channel<int>(3);
    // Producer p sends p * 400 to p * 400 + 399, so the ranges are disjoint and together cover 0
    // to 2399.
    for (int p = 0; p < kProducers; ++p) spawn(produce_range(tx, p * kEach, kEach));
    { Sender<int> ours = std::move(tx); }  // only the producers' senders are left
    test::block_on(cr.rt(), drain(std::move(rx), &got));
  }
  // The marker has to be last, and it is removed before sorting would move it to the front.
  ASSERT_EQ(got.back(), -1);
  got.pop_back();
  std::sort(got.begin(), got.end());
  std::vector<int> want(kProducers * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

Task<void> unbounded_producer(UnboundedSender<std::string> tx, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    tx.send(std::to_string(i));
    // Yielding now and then lets the two producers interleave, as send() here never suspends.
    if (i % 50 == 0) co_await test::yield();
  }
}

TEST(UnboundedChannel, PlainThreadReceivesUntilTheEnd) {
  CurrentRuntime cr(2);
  auto [tx, rx] = unbounded_channel<std::string>();
  size_t count = 0;
  bool ended = false;
  std::thread reader([&, rx = std::move(rx)]() mutable {
    while (std::optional<std::string> v = rx.recv_blocking()) ++count;
    ended = true;
  });
  spawn(unbounded_producer(tx, 0, 500));
  // Moves the last sender away; a copy kept here would leave the reader, and so join(), waiting.
  spawn(unbounded_producer(std::move(tx), 500, 500));
  reader.join();
  EXPECT_EQ(count, 1000u);
  EXPECT_TRUE(ended);
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace quenlo::runtime
