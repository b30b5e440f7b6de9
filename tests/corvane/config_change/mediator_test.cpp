#include "corvane/config_change/mediator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "support/test_app.hpp"

namespace quenlo::corvane::config_change {
namespace {

using runtime::Receiver;
using runtime::Sender;
using runtime::Task;
using runtime::test::CurrentRuntime;
using runtime::test::kHangGuard;
using test_support::TestApp;

struct Report {
  std::string id;
  std::vector<std::string> causes;
};

// The application's report sink: keeps the errors the mediator reports.
class ReportRecorder {
 public:
  void record(std::string_view id, const Error& error) {
    std::lock_guard lk(m_);
    reports_.push_back({std::string(id), error.chain()});
    cv_.notify_all();
  }

  // The reports once there are n (what there is after the hang guard).
  std::vector<Report> wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, kHangGuard, [&] { return reports_.size() >= n; });
    return reports_;
  }
  std::vector<Report> reports() {
    std::lock_guard lk(m_);
    return reports_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

ChangeKind kind_at(int i) { return static_cast<ChangeKind>(i); }

// Lets every task that can run, run (the runtime has one worker, so tasks run
// in start order until they park): afterwards only parked tasks are left.
Task<void> yield_many() {
  for (int i = 0; i < 32; ++i) co_await runtime::test::yield();
}

// The fixture's runtime has one worker: the interleavings below are exact.
class ConfigChangeMediator : public ::testing::Test {
 protected:
  ConfigChangeMediator() : recorder_(std::make_shared<ReportRecorder>()), cr_(1) {
    app_.set_report_sink([recorder = recorder_](std::string_view id, const Error& e, const nlohmann::json*) {
      recorder->record(id, e);
    });
  }

  void settle() { runtime::test::block_on(cr_.rt(), yield_many()); }

  std::optional<ChangeKind> recv(Receiver<ChangeKind>& rx) { return runtime::test::block_on(cr_.rt(), rx.recv()); }

  // Declared first, destroyed last: every task is gone before the application.
  TestApp app_;
  std::shared_ptr<ReportRecorder> recorder_;
  CurrentRuntime cr_;
};

TEST_F(ConfigChangeMediator, NoticeWithoutSubscribersSendsAndReportsNothing) {
  Mediator mediator(app_);
  EXPECT_TRUE(runtime::test::block_on(cr_.rt(), deliver(mediator, ChangeKind::LocaleChanged)));
  notify(mediator, ChangeKind::RemoteConfigManifestLoaded);
  settle();
  EXPECT_TRUE(recorder_->reports().empty());
}

TEST_F(ConfigChangeMediator, CopiesShareTheSubscriberList) {
  Mediator mediator(app_);
  const Mediator copy = mediator;
  Receiver<ChangeKind> first = subscribe_channel(copy);
  Receiver<ChangeKind> second = subscribe_channel(mediator);
  notify(mediator, ChangeKind::DependenciesChanged);
  notify(copy, ChangeKind::DependenciesChanged);
  for (auto* rx : {&first, &second}) {
    EXPECT_EQ(recv(*rx), ChangeKind::DependenciesChanged);
    EXPECT_EQ(recv(*rx), ChangeKind::DependenciesChanged);
  }
  settle();
  EXPECT_TRUE(recorder_->reports().empty());
}

// A subscriber that has not taken its notice holds the delivery back, also
// for the subscribers after it; the notifier is not held back.
TEST_F(ConfigChangeMediator, FullChannelHoldsBackTheDeliveryButNotTheNotifier) {
  Mediator mediator(app_);
  auto [slow_tx, slow_rx] = runtime::channel<ChangeKind>(kSubscriberCapacity);
  auto [next_tx, next_rx] = runtime::channel<ChangeKind>(kSubscriberCapacity);
  Sender<ChangeKind> probe = next_tx;  // tells whether the later channel has room
  mediator.subscribe(std::move(slow_tx));
  mediator.subscribe(std::move(next_tx));

  notify(mediator, ChangeKind::RemoteConfigManifestLoaded);
  settle();
  ASSERT_EQ(recv(next_rx), ChangeKind::RemoteConfigManifestLoaded);
  // The slow subscriber still holds its first notice.
  notify(mediator, ChangeKind::DependenciesChanged);  // returns although the delivery cannot go on
  settle();
  // The delivery waits at the slow subscriber: the later one got nothing.
  const auto marker = static_cast<ChangeKind>(200);
  ASSERT_EQ(probe.try_send(marker), runtime::TrySend::ok);
  EXPECT_EQ(recv(next_rx), marker);

  EXPECT_EQ(recv(slow_rx), ChangeKind::RemoteConfigManifestLoaded);
  EXPECT_EQ(recv(slow_rx), ChangeKind::DependenciesChanged);
  EXPECT_EQ(recv(next_rx), ChangeKind::DependenciesChanged);
  settle();
  EXPECT_TRUE(recorder_->reports().empty());
}

// Two notices under delivery at once both arrive; their order is whichever
// delivery task finds room first.
TEST_F(ConfigChangeMediator, ConcurrentNoticesAllArrive) {
  Mediator mediator(app_);
  Receiver<ChangeKind> rx = subscribe_channel(mediator);
  notify(mediator, ChangeKind::MediaTypesMappingChanged);
  settle();
  notify(mediator, ChangeKind::LocalisationChanged);
  notify(mediator, ChangeKind::LocaleChanged);
  EXPECT_EQ(recv(rx), ChangeKind::MediaTypesMappingChanged);
  std::vector<ChangeKind> later{*recv(rx), *recv(rx)};
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<ChangeKind>{ChangeKind::LocalisationChanged, ChangeKind::LocaleChanged}));
}

// Receivers that are gone: one report per notice listing each failed send;
// the live subscribers, before and after them, still get the notice.
TEST_F(ConfigChangeMediator, GoneSubscribersAreReportedAndSkipped) {
  struct Case {
    std::size_t subscribers;
    std::vector<std::size_t> gone;
    const char* cause;  // empty: nothing is reported
  };
  const std::vector<Case> cases = {
      {3, {}, ""},
      {3, {1}, "config-change-mediator-notify-send-failed: [SendError { subscriber: 1, kind: 5 }]"},
      {3, {0, 2},
       "config-change-mediator-notify-send-failed: [SendError { subscriber: 0, kind: 5 }, "
       "SendError { subscriber: 2, kind: 5 }]"},
      {1, {0}, "config-change-mediator-notify-send-failed: [SendError { subscriber: 0, kind: 5 }]"},
  };
  std::size_t expected_reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    Mediator mediator(app_);
    std::vector<std::optional<Receiver<ChangeKind>>> receivers;
    for (std::size_t i = 0; i < c.subscribers; ++i) receivers.emplace_back(subscribe_channel(mediator));
    for (std::size_t i : c.gone) receivers[i].reset();

    // A dead sender stays in the list: every notice reports it again.
    for (int round = 0; round < 2; ++round) {
      notify(mediator, ChangeKind::LocaleChanged);
      for (auto& rx : receivers) {
        if (!rx) continue;
        EXPECT_EQ(recv(*rx), ChangeKind::LocaleChanged);
      }
      settle();
      if (*c.cause) ++expected_reports;
      const std::vector<Report> reports = recorder_->wait_for(expected_reports);
      ASSERT_EQ(reports.size(), expected_reports);
      if (*c.cause) {
        EXPECT_EQ(reports.back().id, "config-change-mediator-notify-failed");
        EXPECT_EQ(reports.back().causes, std::vector<std::string>{c.cause});
      }
    }
  }
}

TEST_F(ConfigChangeMediator, ManagedIsTheRegisteredMediator) {
  auto registered = std::make_shared<Mediator>(app_);
  ASSERT_TRUE(app_.manage(registered));
  EXPECT_EQ(Mediator::managed(app_), registered);
  // The lookup shares the list with the registered value.
  Receiver<ChangeKind> rx = subscribe_channel(*Mediator::managed(app_));
  notify(*registered, ChangeKind::PredefinedPresetsChanged);
  EXPECT_EQ(recv(rx), ChangeKind::PredefinedPresetsChanged);
}

TEST(ConfigChangeMediatorLookup, BeforeRegistrationStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestApp app;
  EXPECT_DEATH(Mediator::managed(app),
               "state\\(\\) called before manage\\(\\) for quenlo::corvane::config_change::Mediator");
}

// ---------------------------------------------------------------- subscribers

struct Log {
  std::mutex m;
  std::map<std::string, std::vector<ChangeKind>> acted;
  void add(const std::string& who, ChangeKind k) {
    std::lock_guard lk(m);
    acted[who].push_back(k);
  }
};

Task<Result<void>> record(Log* log, std::string who, ChangeKind kind) {
  log->add(who, kind);
  co_return Result<void>{};
}

Subscriber recording(Log& log, std::string who, KindSet kinds) {
  return Subscriber{kinds, [&log, who](ChangeKind k) { return record(&log, who, k); }, {}};
}

// Runs a subscriber loop and counts it when it has ended.
Task<void> counted(const shell::App& app, Receiver<ChangeKind> rx, Subscriber s, runtime::test::Counter* ended) {
  co_await run_subscriber(app, std::move(rx), std::move(s));
  ended->add();
}

// Every kind goes to all six subscribers; each acts on its own kinds only.
TEST_F(ConfigChangeMediator, EachSubscriberActsOnItsKindsOnly) {
  struct Sub {
    const char* name;
    KindSet kinds;
    std::array<bool, kChangeKindCount> acts;  // kinds 0..5
  };
  const std::vector<Sub> subs = {
      {"app menu", kAppMenuKinds, {true, false, false, false, true, true}},
      {"dock menu", kDockMenuKinds, {false, false, false, false, true, true}},
      {"tray menu", kTrayMenuKinds, {false, false, false, false, true, true}},
      {"window titles", kWindowTitlesKinds, {true, true, true, true, true, true}},
      {"media presets", kMediaPresetsKinds, {false, false, true, true, false, true}},
      {"bootstrap", kBootstrapKinds, {false, true, false, false, false, false}},
  };
  for (int k = 0; k < static_cast<int>(kChangeKindCount); ++k) {
    SCOPED_TRACE(k);
    Log log;
    runtime::test::Counter ended;
    {
      Mediator mediator(app_);
      for (const auto& s : subs)
        runtime::spawn(counted(app_, subscribe_channel(mediator), recording(log, s.name, s.kinds), &ended));
      notify(mediator, kind_at(k));
    }
    // The loops end once the last sender (the delivery's copy) is gone.
    ASSERT_TRUE(ended.wait_until_at_least(static_cast<int>(subs.size())));
    for (const auto& s : subs) {
      const auto expected = s.acts[k] ? std::vector<ChangeKind>{kind_at(k)} : std::vector<ChangeKind>{};
      EXPECT_EQ(log.acted[s.name], expected) << s.name;
    }
  }
  EXPECT_TRUE(recorder_->reports().empty());
}

Task<Result<void>> refuse_localisation(Log* log, ChangeKind kind) {
  log->add("dock menu", kind);
  if (kind == ChangeKind::LocalisationChanged) co_return fail("menu-build-error");
  if (kind == ChangeKind::LocaleChanged) co_return fail("reported-by-the-reaction");
  co_return Result<void>{};
}

// A failed reaction is reported under the subscriber's id for that kind and
// the loop takes the next notice; kinds outside the set, and bytes outside
// the known kinds, are ignored.
TEST_F(ConfigChangeMediator, FailedReactionIsReportedAndTheLoopGoesOn) {
  Log log;
  Subscriber dock{KindSet{ChangeKind::LocalisationChanged, ChangeKind::LocaleChanged},
                  [&log](ChangeKind k) { return refuse_localisation(&log, k); },
                  [](ChangeKind k) {
                    return k == ChangeKind::LocalisationChanged
                               ? std::string("dock-menu-refresh-after-language-change-error")
                               : std::string();
                  }};
  runtime::test::Counter ended;
  {
    Mediator mediator(app_);
    runtime::spawn(counted(app_, subscribe_channel(mediator), std::move(dock), &ended));
    for (ChangeKind k : {ChangeKind::LocalisationChanged, ChangeKind::DependenciesChanged, static_cast<ChangeKind>(9),
                         ChangeKind::LocaleChanged, ChangeKind::LocalisationChanged})
      notify(mediator, k);
  }
  ASSERT_TRUE(ended.wait_until_at_least(1));
  std::vector<ChangeKind> acted = log.acted["dock menu"];
  std::sort(acted.begin(), acted.end());
  EXPECT_EQ(acted, (std::vector<ChangeKind>{ChangeKind::LocalisationChanged, ChangeKind::LocalisationChanged,
                                            ChangeKind::LocaleChanged}));
  const std::vector<Report> reports = recorder_->wait_for(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.id, "dock-menu-refresh-after-language-change-error");
    EXPECT_EQ(r.causes, std::vector<std::string>{"menu-build-error"});
  }
  settle();
  EXPECT_EQ(recorder_->reports().size(), 2u);
}

Task<Result<void>> count(Log* log, runtime::test::Counter* acted, ChangeKind kind) {
  log->add("bootstrap", kind);
  acted->add();
  co_return Result<void>{};
}

TEST_F(ConfigChangeMediator, StartedSubscriberReactsOnTheRuntime) {
  Log log;
  runtime::test::Counter acted;
  Mediator mediator(app_);
  start_subscriber(mediator,
                   Subscriber{kBootstrapKinds, [&log, &acted](ChangeKind k) { return count(&log, &acted, k); }, {}});
  notify(mediator, ChangeKind::LocaleChanged);
  notify(mediator, ChangeKind::DependenciesChanged);
  ASSERT_TRUE(acted.wait_until_at_least(1));
  settle();
  EXPECT_EQ(log.acted["bootstrap"], std::vector<ChangeKind>{ChangeKind::DependenciesChanged});
}

}  // namespace
}  // namespace quenlo::corvane::config_change
