/*
 * Follows a panic from the place it is raised to the analytics event made from it. The first tests
 * convert a panic description into an event and run the forwarder by hand over a channel. The
 * fixture then installs the real hook, lets spawned tasks panic and waits for the events at the
 * client, while an earlier hook records what it still receives. The last tests cover the assertion
 * macro and the report written when the process is terminated.
 */
#include "features/analytics/panic.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "analytics_support.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::features::analytics {
namespace {

struct EventCase {
  const char* name;
  runtime::PanicInfo info;
  events::PanicHook expected;

  // Lets GoogleTest print a case by its name instead of its raw bytes.
  friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }
};

class PanicEvent : public ::testing::TestWithParam<EventCase> {};

TEST_P(PanicEvent, CarriesTheMessageLocationAndThread) {
  const events::PanicHook got = panic_event(GetParam().info);
  const events::PanicHook& want = GetParam().expected;
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.location_file, want.location_file);
  EXPECT_EQ(got.location_line, want.location_line);
  EXPECT_EQ(got.location_column, want.location_column);
  EXPECT_EQ(got.thread_name, want.thread_name);
}

// Line and column turn into text, so 120 becomes "120" and an absent position becomes "0". An
// empty thread name becomes "_unknown".
INSTANTIATE_TEST_SUITE_P(
    Infos, PanicEvent,
    ::testing::Values(
        EventCase{"located", {"jobs", "index out of range 7", "src/mf/handler.cpp", 120, 9},
                  {"index out of range 7", "src/mf/handler.cpp", "120", "9", "jobs"}},
        EventCase{"unlocated", {"worker", "boom", "unknown_location", 0, 0},
                  {"boom", "unknown_location", "0", "0", "worker"}},
        EventCase{"not_a_text_on_an_unnamed_thread", {"", "unknown_panic", "unknown_location", 0, 0},
                  {"unknown_panic", "unknown_location", "0", "0", "_unknown"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A panic on the forwarding thread itself still reaches the previous hook but is not sent on,
// since forwarding it could set off another panic there.
TEST(PanicHookForwarder, CallsThePreviousHookAndSkipsTheForwardingThreadsOwnPanics) {
  auto [sender, receiver] = runtime::unbounded_channel<events::Event>();
  std::vector<std::string> seen_by_previous;
  std::mutex m;
  runtime::PanicHook previous = [&](const runtime::PanicInfo& info) {
    std::lock_guard lk(m);
    seen_by_previous.push_back(info.message);
  };
  for (std::string_view name : {kPanicHookThreadName, std::string_view("jobs")}) {
    // Each thread is joined before the next one starts, which fixes the order of the recorded
    // messages. The name is set inside the thread and also passed in the panic description.
    std::thread([&, name] {
      runtime::set_thread_name(std::string(name));
      panic_hook_forwarder({std::string(name), "from " + std::string(name), "unknown_location", 0, 0}, sender,
                           previous);
    }).join();
  }
  { auto closing = std::move(sender); }
  EXPECT_EQ(seen_by_previous, (std::vector<std::string>{"from analytics-panic-hook-thread", "from jobs"}));
  auto first = receiver.recv_blocking();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_if<events::PanicHook>()->message, "from jobs");
  // The sender was moved into a scope that has ended, so the channel is closed; without that, this
  // second receive would wait for an event instead of returning empty.
  EXPECT_FALSE(receiver.recv_blocking());
}

class InstalledHook : public test::AnalyticsFixture {
 protected:
  // Records what reaches the hook that was there before, which must still see every panic.
  InstalledHook() {
    // Set in the constructor so that a later install_panic_hook finds it as the previous hook. The
    // lock is needed because panics are reported from other threads.
    runtime::set_panic_hook([this](const runtime::PanicInfo& info) {
      std::lock_guard lk(m_);
      previous_saw_.push_back(info.message);
    });
  }
  // The hook captures this object, so it must be removed before the members it writes to are
  // destroyed.
  ~InstalledHook() override { runtime::set_panic_hook(nullptr); }

  std::vector<std::string> previous_saw() {
    std::lock_guard lk(m_);
    return previous_saw_;
  }

  std::mutex m_;
  std::vector<std::string> previous_saw_;
};

// Line of the latest deliberate panic, written by the task and read by the test once the matching
// event has arrived.
int g_panic_line = 0;

runtime::Task<void> panicking_task() {
  // The + 1 points at the next line, so the panic must stay directly below this one.
  g_panic_line = __LINE__ + 1;
  runtime::panic("file " + std::to_string(3) + " is missing");
  // Never reached, but it is what makes the function a coroutine, so the panic is raised when the
  // task runs and not when it is called.
  co_return;
}

runtime::Task<void> asserting_task(int jobs) {
  g_panic_line = __LINE__ + 1;
  QUENLO_ASSERT(jobs > 0);
  co_return;
}

runtime::Task<void> throwing_non_text() {
  // An int carries neither text nor location, which leads to the unknown_panic and
  // unknown_location values.
  throw 42;
  co_return;
}

TEST_F(InstalledHook, PanicsOfSpawnedTasksBecomeEventsAndTheProcessCarriesOn) {
  // Must be held for the whole test, because the installation is undone when this object is
  // destroyed.
  auto installation = install_panic_hook(app_);

  runtime::spawn(panicking_task());
  auto got = client_->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  const auto* event = got[0].get_if<events::PanicHook>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->message, "file 3 is missing");
  EXPECT_EQ(event->location_file, __FILE__);
  EXPECT_EQ(event->location_line, std::to_string(g_panic_line));
  EXPECT_NE(event->location_column, "0");
  EXPECT_EQ(event->thread_name, "worker");

  runtime::spawn(asserting_task(0));
  // The count is a running total: the list still holds the first event, so the new one is at index
  // 1.
  got = client_->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  event = got[1].get_if<events::PanicHook>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->message, "assertion failed: jobs > 0");
  EXPECT_EQ(event->location_file, __FILE__);
  EXPECT_EQ(event->location_line, std::to_string(g_panic_line));

  runtime::spawn(throwing_non_text());
  got = client_->wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  event = got[2].get_if<events::PanicHook>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->message, "unknown_panic");
  EXPECT_EQ(event->location_file, "unknown_location");
  EXPECT_EQ(event->location_line, "0");

  EXPECT_EQ(previous_saw(), (std::vector<std::string>{"file 3 is missing", "assertion failed: jobs > 0", "unknown_panic"}));
}

TEST_F(InstalledHook, UndoingTheInstallationPutsThePreviousHookBack) {
  { auto installation = install_panic_hook(app_); }
  // Reported after the installation's scope has ended; the earlier hook must receive it once, with
  // the exception's text as the message.
  runtime::report_panic(std::make_exception_ptr(std::runtime_error("after")));
  EXPECT_EQ(previous_saw(), std::vector<std::string>{"after"});
}

TEST(QuenloAssert, PassesQuietlyAndNamesTheConditionOrTheGivenMessage) {
  EXPECT_NO_THROW(QUENLO_ASSERT(1 + 1 == 2));
  try {
    QUENLO_ASSERT(1 + 1 == 3, "arithmetic is " + std::string("broken"));
    FAIL() << "no panic";
  } catch (const runtime::Panic& p) {
    EXPECT_STREQ(p.what(), "arithmetic is broken");
  }
}

[[noreturn]] void terminate_with_a_panic_in_flight() {
  // A core size limit of zero keeps the deliberate crash from leaving a core file.
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  install_terminate_handler();
  runtime::set_thread_name("doomed");
  try {
    runtime::panic("the invariant broke");
  } catch (...) {
    // Called inside the handler so that the panic is still the current exception when the
    // terminate handler looks for it.
    std::terminate();
  }
}

TEST(TerminateHandler, ReportsThePanicInFlightBeforeTheProcessEnds) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The default hook writes the panic to standard error.
  EXPECT_DEATH(terminate_with_a_panic_in_flight(),
               "thread 'doomed' panicked at .*panic_test\\.cpp:[0-9]+:[0-9]+:\nthe invariant broke");
}

}  // namespace
}  // namespace quenlo::features::analytics
