/*
 * Checks that analytics tracking hands events to the registered client without making the caller
 * wait, and that a missing or failing client does no harm. The fixture makes a runtime current and
 * connects the app's error reports to the tracker; a test then registers a recording client and
 * tracks events through the app. Captures finish asynchronously, so a test must call wait_for
 * before it looks at events or thread names. The last test needs neither runtime nor client: it
 * looks for a typed layer in an error's chain.
 */
#include "features/analytics/tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "features/analytics/client/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/thread_name.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::analytics {
namespace {

using events::Event;

using test_support::TestApp;

// Has just the app() accessor that track_for_window is given a window for. The pointer does not
// own the app, which must outlive the window.
struct TestWindow {
  const shell::App* owner;
  const shell::App& app() const { return *owner; }
};

// Records every captured event and the thread it was captured on. While the
// gate is closed, captures wait (a slow client).
class RecordingClient final : public client::Client {
 public:
  RecordingClient() : gate_(runtime::watch<bool>(true)) {}

  runtime::Task<Result<void>> capture(Event event) override {
    // Each capture waits on its own copy of the receiver, since thousands of captures can be held
    // at the gate at once.
    auto gate = gate_.second;
    started_.fetch_add(1);
    while (!gate.borrow()) co_await gate.changed();
    {
      // The lock ends with this block, after the last co_await, so a capture held at the gate
      // never holds the mutex.
      std::lock_guard lk(m_);
      events_.push_back(std::move(event));
      threads_.push_back(runtime::thread_name());
    }
    cv_.notify_all();
    // The event is already recorded here, so wait_for also counts captures that end in a failure.
    if (fail_) co_return fail("refused");
    co_return Result<void>{};
  }

  void close_gate() { gate_.first.send(false); }
  void open_gate() { gate_.first.send(true); }
  void set_failing(bool f) { fail_ = f; }
  std::size_t started() const { return started_.load(); }

  // Waits until `n` events were captured (a guard against hanging, not a timing check).
  std::vector<Event> wait_for(std::size_t n) {
    // The events are copied while the lock is held. With n = 0 the condition holds at once, which
    // gives a snapshot without waiting.
    std::unique_lock lk(m_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] { return events_.size() >= n; }));
    return events_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lk(m_);
    return threads_;
  }

 private:
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> gate_;
  std::atomic<std::size_t> started_{0};
  std::atomic<bool> fail_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> threads_;
};

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : rt_(2) {
    runtime::Runtime::set_current(&rt_);
    tracker::install_report_sink(app_);
  }
  // This body runs before the members are destroyed, so the current pointer is cleared while the
  // runtime still exists.
  ~TrackerTest() override { runtime::Runtime::set_current(nullptr); }

  std::shared_ptr<RecordingClient> register_client() {
    // The test keeps the concrete type to steer the client, while the app gets the same object as
    // a plain client::Client.
    auto c = std::make_shared<RecordingClient>();
    app_.manage<client::Client>(c);
    return c;
  }

  // Declared before app_, so it is destroyed after it.
  runtime::Runtime rt_;
  TestApp app_;
};

TEST_F(TrackerTest, EventsBeforeTheClientIsRegisteredAreDropped) {
  tracker::track(app_, events::AppLaunch{});
  auto client = register_client();
  tracker::track(app_, events::AppClose{});
  // One event is enough to wait for: had the launch event been kept until registration, the size
  // or the name below could give it away.
  auto got = client->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].variant_name(), "AppClose");
}

TEST_F(TrackerTest, TrackingFromAPlainThreadCapturesOnTheRuntime) {
  auto client = register_client();
  std::thread([&] {
    runtime::set_thread_name("plain");
    tracker::track(app_, events::WindowEvent{"main", events::WindowEventType::Destroyed});
  }).join();
  client->wait_for(1);
  // The caller named its own thread "plain", so "worker" proves that the capture ran elsewhere.
  EXPECT_EQ(client->threads(), std::vector<std::string>{"worker"});
}

TEST_F(TrackerTest, FailedCaptureIsSwallowed) {
  auto client = register_client();
  client->set_failing(true);
  tracker::track(app_, events::AppLaunch{});
  client->wait_for(1);
  client->set_failing(false);
  tracker::track_for_window(TestWindow{&app_}, events::AppClose{});
  EXPECT_EQ(client->wait_for(2).size(), 2u);
}

TEST_F(TrackerTest, ErrorWithPayload) {
  auto client = register_client();
  tracker::track_error_with_payload(app_, "remote-config-manifest-fetch-error", Error::msg("timeout"),
                                    nlohmann::json{{"attempt", 1}});
  tracker::track_error_with_payload_and_drop(app_, "httpapi-bearer-auth-unauthorized", Error::msg("bad token"),
                                             nlohmann::json::object());
  auto got = client->wait_for(2);
  std::vector<std::string> ids;
  for (const auto& e : got) {
    const auto* nf = e.get_if<events::NonFatalError>();
    ASSERT_NE(nf, nullptr);
    ASSERT_TRUE(nf->payload);
    ids.push_back(nf->message);
  }
  // The two captures may finish in either order, so the ids are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"httpapi-bearer-auth-unauthorized", "remote-config-manifest-fetch-error"}));
}

TEST_F(TrackerTest, ReportsOfTheAppBecomeNonFatalErrorEvents) {
  auto client = register_client();
  app_.report_error("init-app-failed-kv-database-init", Error::msg("locked").context("kv-store-sqlite-encryption-key"));
  auto got = client->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  const auto* nf = got[0].get_if<events::NonFatalError>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->message, "init-app-failed-kv-database-init");
  EXPECT_EQ(nf->payload, std::nullopt);
  // The expected causes come from an identical error, so the test does not fix their format. The
  // message "x" plays no part, as only the causes are compared.
  EXPECT_EQ(nf->causes, Event::non_fatal_error("x", Error::msg("locked").context("kv-store-sqlite-encryption-key"))
                            .get_if<events::NonFatalError>()
                            ->causes);
}

// A slow client holds every capture; tracking from 10,000 tasks still returns
// in each of them, and all events arrive once the client goes on.
TEST_F(TrackerTest, ManyConcurrentTracksNeverWaitForTheClient) {
  auto client = register_client();
  client->close_gate();
  constexpr std::size_t n = 10'000;
  std::atomic<std::size_t> returned{0};
  std::mutex m;
  std::condition_variable cv;
  for (std::size_t i = 0; i < n; ++i) {
    // The lambda captures nothing and takes references as parameters: the coroutine keeps its
    // parameters, whereas captures would die with the temporary lambda.
    runtime::spawn([](const shell::App& app, std::atomic<std::size_t>& returned, std::condition_variable& cv,
                      std::mutex& m) -> runtime::Task<void> {
      tracker::track(app, events::AppLaunch{});
      // fetch_add gives the old value, so only the task that sees 9,999 notifies. It takes the
      // mutex because the counter changes outside it; otherwise the notice could fall between the
      // waiter's check and its sleep.
      if (returned.fetch_add(1) + 1 == n) {
        std::lock_guard lk(m);
        cv.notify_all();
      }
      co_return;
    }(app_, returned, cv, m));
  }
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return returned.load() == n; }));
  }
  // Every caller returned while no capture could finish.
  EXPECT_EQ(client->wait_for(0).size(), 0u);
  client->open_gate();
  EXPECT_EQ(client->wait_for(n).size(), n);
}

struct MissingVariable {
  std::string name;
};

TEST(ChainTest, FindsATypedLayerAnywhere) {
  // The typed layer is innermost here, under two contexts, and outermost in the next case. The
  // third only mentions the type's name in its text, which must not count.
  const Error typed_inner =
      Error::typed("missing variable", MissingVariable{"api_key"}).context("job-error").context("mf-error");
  EXPECT_TRUE(tracker::chain_has<MissingVariable>(typed_inner));
  const Error typed_outer = Error::msg("io").context_typed("missing variable", MissingVariable{"k"});
  EXPECT_TRUE(tracker::chain_has<MissingVariable>(typed_outer));
  const Error text_only = Error::msg("MissingVariable api_key").context("job-error");
  EXPECT_FALSE(tracker::chain_has<MissingVariable>(text_only));
}

}  // namespace
}  // namespace quenlo::features::analytics
