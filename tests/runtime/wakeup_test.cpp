// A wake-up beats a cancellation. A task parked on the mutex or a channel is
// handed something (the mutex, a value, room for its value) and cancelled, in
// either order, before it runs again:
// - woken first: it goes on with what it was handed, the cancellation is too
//   late, and nobody else gets it;
// - cancelled first: it ends with operation_aborted, and the hand-over goes to
//   the next in line, so nothing is lost.
// The context is run by hand on the test thread, so each order is exact.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "support/case_name.hpp"

namespace quenlo::runtime {
namespace {

namespace asio = boost::asio;

// ---------------------------------------------------------------- tasks

Task<void> take_mutex(AsyncMutex* mutex, std::optional<AsyncMutex::Guard>* out) { out->emplace(co_await mutex->lock()); }

Task<void> receive(Receiver<int>* rx, std::optional<int>* out) {
  std::optional<int> value = co_await rx->recv();
  *out = value;
}

Task<void> send(Sender<int> tx, int value, bool* sent) {
  Result<void> r = co_await tx.send(value);
  *sent = r.has_value();
}

// ---------------------------------------------------------------- scenarios

// One primitive with a task parked on it (the one that gets cancelled) and,
// where the primitive allows, a second one parked behind it.
class Scenario {
 public:
  virtual ~Scenario() = default;
  // Starts the task under test with `start` and the one behind it; both are parked afterwards.
  virtual void park(asio::io_context& io, const std::function<void(Task<void>)>& start) = 0;
  // Makes the one hand-over; runs nothing of the parked tasks.
  virtual void wake(asio::io_context& io) = 0;
  // Once everything has run: who has the hand-over.
  virtual bool first_has_it() = 0;
  virtual bool next_has_it(asio::io_context& io) = 0;
};

class MutexScenario final : public Scenario {
 public:
  void park(asio::io_context& io, const std::function<void(Task<void>)>& start) override {
    holder_ = mutex_.try_lock();
    start(take_mutex(&mutex_, &first_));
    asio::co_spawn(io, take_mutex(&mutex_, &second_), asio::detached);
  }
  void wake(asio::io_context&) override { holder_.reset(); }
  bool first_has_it() override { return first_.has_value(); }
  bool next_has_it(asio::io_context&) override { return second_.has_value(); }

 private:
  AsyncMutex mutex_;
  std::optional<AsyncMutex::Guard> holder_, first_, second_;
};

class ReceiveScenario final : public Scenario {
 public:
  void park(asio::io_context&, const std::function<void(Task<void>)>& start) override {
    start(receive(&channel_.second, &first_));
  }
  void wake(asio::io_context&) override { ASSERT_EQ(channel_.first.try_send(7), TrySend::ok); }
  bool first_has_it() override { return first_ == 7; }
  // One receiver per channel: the next receive gets the value if it is still there.
  bool next_has_it(asio::io_context& io) override {
    io.restart();  // a context that ran out of work stops
    asio::co_spawn(io, receive(&channel_.second, &next_), asio::detached);
    io.poll();
    return next_ == 7;
  }

 private:
  std::pair<Sender<int>, Receiver<int>> channel_ = channel<int>(1);
  std::optional<int> first_, next_;
};

class SendScenario final : public Scenario {
 public:
  void park(asio::io_context& io, const std::function<void(Task<void>)>& start) override {
    ASSERT_EQ(channel_.first.try_send(1), TrySend::ok);  // full
    start(send(channel_.first, 2, &first_));
    asio::co_spawn(io, send(channel_.first, 3, &second_), asio::detached);
  }
  // Takes the queued value, which makes room. Handlers run one at a time
  // until it is taken: a sender woken by it does not run yet.
  void wake(asio::io_context& io) override {
    asio::co_spawn(io, receive(&channel_.second, &taken_), asio::detached);
    while (!taken_ && io.poll_one() != 0) {
    }
    ASSERT_EQ(taken_, 1);
  }
  bool first_has_it() override { return first_; }
  bool next_has_it(asio::io_context&) override { return second_; }

 private:
  std::pair<Sender<int>, Receiver<int>> channel_ = channel<int>(1);
  std::optional<int> taken_;
  bool first_ = false, second_ = false;
};

// ---------------------------------------------------------------- the table

enum class Order { wake_then_cancel, cancel_then_wake };

struct Interleaving {
  const char* name;
  std::function<std::unique_ptr<Scenario>()> make;
  Order order;
};

class WakeBeatsCancel : public ::testing::TestWithParam<Interleaving> {};

TEST_P(WakeBeatsCancel, TheHandOverIsNeverLost) {
  const Interleaving& c = GetParam();
  // Declared before the context, so that the tasks still parked when it goes
  // find their state, their cancellation slot and their outcome still there.
  std::unique_ptr<Scenario> scenario = c.make();
  enum class End { running, went_on, aborted, other } end = End::running;
  asio::cancellation_signal cancel;
  asio::io_context io;
  const auto start = [&](Task<void> task) {
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(cancel.slot(), [&end](std::exception_ptr e) {
                     if (!e) return void(end = End::went_on);
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& error) {
                       end = error.code() == asio::error::operation_aborted ? End::aborted : End::other;
                     } catch (...) {
                       end = End::other;
                     }
                   }));
  };
  scenario->park(io, start);
  io.poll();
  ASSERT_EQ(end, End::running) << "the task did not park";

  // The emission reaches the task through its executor: one handler.
  const auto cancel_now = [&] {
    cancel.emit(asio::cancellation_type::terminal);
    io.poll_one();
  };
  if (c.order == Order::wake_then_cancel) {
    scenario->wake(io);
    cancel_now();
  } else {
    cancel_now();
    scenario->wake(io);
  }
  io.poll();

  if (c.order == Order::wake_then_cancel) {
    EXPECT_EQ(end, End::went_on);
    EXPECT_TRUE(scenario->first_has_it());
    EXPECT_FALSE(scenario->next_has_it(io));
  } else {
    EXPECT_EQ(end, End::aborted);
    EXPECT_FALSE(scenario->first_has_it());
    EXPECT_TRUE(scenario->next_has_it(io));
  }
}

template <class S>
std::unique_ptr<Scenario> make() {
  return std::make_unique<S>();
}

INSTANTIATE_TEST_SUITE_P(
    Primitives, WakeBeatsCancel,
    ::testing::Values(Interleaving{"mutex_handed_over_then_cancelled", make<MutexScenario>, Order::wake_then_cancel},
                      Interleaving{"mutex_cancelled_then_handed_over", make<MutexScenario>, Order::cancel_then_wake},
                      Interleaving{"recv_value_then_cancelled", make<ReceiveScenario>, Order::wake_then_cancel},
                      Interleaving{"recv_cancelled_then_value", make<ReceiveScenario>, Order::cancel_then_wake},
                      Interleaving{"send_room_then_cancelled", make<SendScenario>, Order::wake_then_cancel},
                      Interleaving{"send_cancelled_then_room", make<SendScenario>, Order::cancel_then_wake}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::runtime
