#pragma once
// Shared by the bootstrap tests: a runtime with several workers, an app that
// keeps what it emits and reports, and features whose routines follow a script.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <future>
#include <optional>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "features/bootstrap/delegate_critical.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::bootstrap::test {

using delegate_critical::FeatureId;

// Only guards against a hang; nothing depends on how long anything takes.
inline constexpr std::chrono::seconds kHangGuard{60};

// Entries such as "start:feature_mf", in the order they happened, readable
// from the test thread and awaitable from tasks.
class Log {
 public:
  void record(std::string entry) {
    {
      std::lock_guard lk(m_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
    version_.send_if_modified([](int& v) {
      ++v;
      return true;
    });
  }
  std::vector<std::string> entries() const {
    std::lock_guard lk(m_);
    return entries_;
  }
  bool has(const std::string& entry) const {
    std::lock_guard lk(m_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [&](const std::string& e) { return e.starts_with(prefix); }));
  }
  // From the test thread: false when `n` entries with `prefix` never come.
  bool wait_for_prefix(const std::string& prefix, std::size_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kHangGuard, [&] {
      return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const std::string& e) {
               return e.starts_with(prefix);
             })) >= n;
    });
  }
  // From a task: returns once `entry` was recorded.
  runtime::Task<void> until(std::string entry) {
    auto changes = version_.subscribe();
    while (true) {
      if (has(entry)) co_return;
      if (!co_await changes.changed()) co_return;
    }
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
  runtime::WatchSender<int> version_ = runtime::watch<int>(0).first;
};

enum class Outcome { Succeed, Skip, Fail, Panic };

// One scripted feature: its id and dependencies, how its routine ends, and an
// entry of the log it waits for before ending.
struct Script {
  FeatureId id;
  std::vector<FeatureId> dependencies;
  Outcome outcome = Outcome::Succeed;
  std::string wait_for;
};

inline runtime::Task<Result<bool>> scripted_routine(Script script, std::shared_ptr<Log> log) {
  const std::string name(delegate_critical::as_str(script.id));
  log->record("start:" + name);
  if (!script.wait_for.empty()) {
    runtime::Task<void> waiting = log->until(script.wait_for);
    co_await std::move(waiting);
  }
  switch (script.outcome) {
    case Outcome::Succeed: log->record("end:" + name); co_return true;
    case Outcome::Skip: log->record("end:" + name); co_return false;
    case Outcome::Fail:
      log->record("end:" + name);
      co_return fail(Error::msg("disk full").context("store-init-table"));
    case Outcome::Panic: log->record("panic:" + name); runtime::panic("boom");
  }
  co_return true;
}

class ScriptedDelegate final : public delegate_critical::FeatureInitDelegate {
 public:
  ScriptedDelegate(Script script, std::shared_ptr<Log> log) : script_(std::move(script)), log_(std::move(log)) {}
  FeatureId id() const override { return script_.id; }
  std::span<const FeatureId> dependencies() const override { return script_.dependencies; }
  runtime::Task<Result<bool>> initialise(shell::App&) override { return scripted_routine(script_, log_); }

 private:
  Script script_;
  std::shared_ptr<Log> log_;
};

inline delegate_critical::Delegates delegates_of(const std::vector<Script>& scripts, const std::shared_ptr<Log>& log) {
  delegate_critical::Delegates out;
  for (const auto& s : scripts) out.push_back(std::make_unique<ScriptedDelegate>(s, log));
  return out;
}

// The fixed table's features and dependencies, every routine succeeding
// unless `changes` says otherwise.
inline std::vector<Script> full_table(const std::vector<std::pair<FeatureId, Outcome>>& changes = {}) {
  std::vector<Script> out;
  for (int i = 0; i <= 8; ++i) {
    const auto id = static_cast<FeatureId>(i);
    const auto deps = delegate_critical::dependencies_of(id);
    Script s{.id = id, .dependencies = {deps.begin(), deps.end()}, .outcome = Outcome::Succeed, .wait_for = {}};
    for (const auto& [changed, outcome] : changes)
      if (changed == id) s.outcome = outcome;
    out.push_back(std::move(s));
  }
  return out;
}

// An app that keeps each emitted event and each error report.
class RecordingApp : public test_support::TestApp {
 public:
  RecordingApp() {
    set_report_sink([this](std::string_view id, const Error& error, const nlohmann::json* payload) {
      std::lock_guard lk(m_);
      reports_.push_back({std::string(id), error.render(), payload ? *payload : nlohmann::json()});
      cv_.notify_all();
    });
  }
  struct Emitted {
    std::string event;
    std::string text;
  };
  struct Report {
    std::string id;
    std::string error;
    nlohmann::json payload;
  };
  std::vector<Emitted> emitted() const {
    std::lock_guard lk(m_);
    return emitted_;
  }
  // The "type" of each status emitted so far.
  std::vector<std::string> status_types() const {
    std::vector<std::string> out;
    for (const auto& e : emitted()) out.push_back(nlohmann::json::parse(e.text).at("type").get<std::string>());
    return out;
  }
  // The status types once there are at least n.
  std::vector<std::string> wait_for_statuses(std::size_t n) {
    std::unique_lock lk(m_);
    EXPECT_TRUE(cv_.wait_for(lk, kHangGuard, [&] { return emitted_.size() >= n; })) << "waiting for statuses";
    lk.unlock();
    return status_types();
  }
  std::vector<Report> wait_for_reports(std::size_t n) {
    std::unique_lock lk(m_);
    EXPECT_TRUE(cv_.wait_for(lk, kHangGuard, [&] { return reports_.size() >= n; })) << "waiting for reports";
    return reports_;
  }

 protected:
  void deliver(std::optional<std::string_view>, std::string_view event, const shell::JsonText& payload) override {
    {
      std::lock_guard lk(m_);
      emitted_.push_back({std::string(event), payload.str()});
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Emitted> emitted_;
  std::vector<Report> reports_;
};

// A runtime of four workers, current for the test's lifetime.
class BootstrapFixture : public ::testing::Test {
 protected:
  BootstrapFixture() : rt_(4) { runtime::Runtime::set_current(&rt_); }
  ~BootstrapFixture() override {
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  template <class T>
  std::future<T> start(runtime::Task<T> task) {
    return boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future);
  }
  template <class T>
  T block_on(runtime::Task<T> task) {
    return start(std::move(task)).get();
  }

  RecordingApp app_;
  runtime::Runtime rt_;
};

}  // namespace quenlo::features::bootstrap::test
