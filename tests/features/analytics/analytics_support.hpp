#pragma once
// Shared by the analytics tests: an application without windows, a client
// that records what it captures, and a task runner for the test thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "features/analytics/client/client.hpp"
#include "features/analytics/events/events.hpp"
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
    return wait_until([n](const std::vector<events::Event>& events) { return events.size() >= n; });
  }

  // The events once `done` holds for them (what there is after the hang guard).
  template <class Pred>
  std::vector<events::Event> wait_until(Pred done) {
    std::unique_lock lk(m_);
    EXPECT_TRUE(cv_.wait_for(lk, kHangGuard, [&] { return done(events_); })) << "waiting for events";
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<events::Event> events_;
};

// The error events of one id, in the order they were tracked.
inline std::vector<events::NonFatalError> errors_of(const std::vector<events::Event>& tracked, std::string_view id) {
  std::vector<events::NonFatalError> out;
  for (const auto& e : tracked)
    if (const auto* error = e.get_if<events::NonFatalError>(); error && error->message == id) out.push_back(*error);
  return out;
}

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
  // The app's tasks end while the runtime is still the current one: a task
  // winding down may start another.
  ~AnalyticsFixture() override {
    app_.wind_down();
    runtime::Runtime::set_current(nullptr);
  }

  // Every event tracked before the call, markers left out: the marker
  // tracked here is captured after them on the one worker.
  std::vector<events::Event> tracked_so_far() {
    tracker::track(app_, events::Event(events::AppClose{}));
    const std::size_t markers = ++markers_;
    auto all = client_->wait_until([markers](const std::vector<events::Event>& events) {
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const events::Event& e) {
               return e.get_if<events::AppClose>() != nullptr;
             })) >= markers;
    });
    std::erase_if(all, [](const events::Event& e) { return e.get_if<events::AppClose>() != nullptr; });
    return all;
  }

  template <class T>
  T block_on(runtime::Task<T> task) {
    return boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future).get();
  }

  runtime::Runtime rt_;
  TestApp app_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();

 private:
  std::size_t markers_ = 0;
};

}  // namespace quenlo::features::analytics::test
