#pragma once
// Shared by the analytics tests: an application without windows, a client
// that records what it captures, and a task runner for the test thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "features/analytics/client.hpp"
#include "features/analytics/events.hpp"
#include "features/analytics/tracker.hpp"
#include "runtime/runtime.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::analytics::test {

// Guards against a hang; no test depends on how long anything takes.
inline constexpr std::chrono::seconds kHangGuard{60};

using test_support::TestApp;

class RecordingClient final : public client::Client {
 public:
  runtime::Task<Result<void>> capture(events::Event event) override {
    {
      std::lock_guard lk(m_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
    co_return Result<void>{};
  }

  // The events once there are at least n (what there is after the hang guard).
  std::vector<events::Event> wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    EXPECT_TRUE(cv_.wait_for(lk, kHangGuard, [&] { return events_.size() >= n; })) << "waiting for " << n;
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<events::Event> events_;
};

// A runtime that is the current one, an app whose error reports reach
// analytics, and a registered recording client.
class AnalyticsFixture : public ::testing::Test {
 protected:
  // One worker: tasks spawned one after the other start in that order, so
  // "nothing was tracked" can be checked by tracking a marker afterwards.
  AnalyticsFixture() : rt_(1) {
    runtime::Runtime::set_current(&rt_);
    app_.manage<client::Client>(client_);
    tracker::install_report_sink(app_);
  }
  ~AnalyticsFixture() override { runtime::Runtime::set_current(nullptr); }

  template <class T>
  T block_on(runtime::Task<T> task) {
    return boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future).get();
  }

  runtime::Runtime rt_;
  TestApp app_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
};

}  // namespace quenlo::features::analytics::test
