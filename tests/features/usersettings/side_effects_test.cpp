// The settings that act on the system, in-process: the sleep prevention
// against a logind of the test's own on a private bus, and the main window's
// always-on-top flag with windows the test places.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "features/mf/status.hpp"
#include "features/usersettings/commands_side_effects.hpp"
#include "features/usersettings/main_window_always_on_top.hpp"
#include "features/usersettings/media_activity/media_activity.hpp"
#include "features/usersettings/prevent_app_sleep.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/usersettings_support.hpp"
#include "platform/fake_logind.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/sync.hpp"
#include "support/case_name.hpp"
#include "support/eventually.hpp"

namespace quenlo::features::usersettings::test {
namespace {

namespace cmd = commands;
using prevent_app_sleep::ProcessingActivity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The arguments of logind's Inhibit in their order: what, who, why and mode. "block" holds the
// action off for as long as the inhibitor lives, where "delay" would merely postpone it.
const Strings kInhibit{"idle", "Quenlo", "Power Save Blocker", "block"};

// A combined-state payload as the media-files handler emits it: a JSON
// string holding the status's text.
std::string payload_of(mf::MediaFilesProcessingStatus::Variant status) {
  // Encoded twice: the status becomes JSON text, and that text is then dumped as a JSON string
  // with its quotes escaped.
  return json(mf::to_sorted_json_text(mf::MediaFilesProcessingStatus{std::move(status)}).value()).dump();
}
std::string idle() { return payload_of(mf::processing_status::Idle{2, 10}); }
// Only the number of completed files varies, so a series of these reads as the progress of one
// batch.
std::string processing(std::uint64_t completed_files) {
  return payload_of(mf::processing_status::Processing{50.0f, completed_files, 4, 1});
}
std::string completed(bool all_shared_values) {
  mf::processing_status::Completed done;
  // The counts below are 4 of 4 either way, so this flag alone decides whether the batch counts as
  // finished.
  done.allSharedValues = all_shared_values;
  done.filesCountCompleted = 4;
  done.filesCountTotal = 4;
  return payload_of(done);
}

// Takes the queue's lock and gives it up at once, which means waiting for whoever holds it. The
// pointer is passed by value so that the coroutine's frame keeps the runtime alive while
// suspended.
runtime::Task<void> queue_passed(std::shared_ptr<prevent_app_sleep::Runtime> rt) {
  runtime::AsyncMutex::Guard passed = co_await rt->queue().lock();
}

// The service as the setup hook builds it, over a queue whose current
// activity the test sets; events are read by the real parser.
class ServiceFixture : public UserSettingsFixture {
 protected:
  void SetUp() override {
    register_service_inputs();
    // The lambda reads now_ at each call, so a test changes what the service sees by assigning it,
    // with no event needed. The real parser is passed along with it, so emitted payloads are
    // decoded as in the program.
    auto* now = &now_;
    app_.manage(std::make_shared<prevent_app_sleep::QueueActivity>(prevent_app_sleep::QueueActivity{
        [now]() -> Result<ProcessingActivity> { return now->load(); }, media_activity::parse}));
    service_ = service::Service::create(app_);
    app_.manage(service_);
  }

  // JsonText marks the payload as finished JSON, so malformed shapes can be sent just as the test
  // wrote them.
  void emit(const std::string& payload) { app_.emit(prevent_app_sleep::kMediaStateEvent, shell::JsonText(payload)); }
  // Every event emitted so far has been heard and applied.
  void settle() {
    // Delivery first, then the queue. The other way round, an event still on its way could be
    // applied after settle() had returned.
    app_.flush_listeners();
    run(queue_passed(service_->prevent_app_sleep().runtime));
  }
  json set_prevent_sleep(bool enabled) { return as_json(run(cmd::set_prevent_app_sleep_enabled(enabled, service_))); }

  // Atomic, because the service may read it from another thread while the test assigns it.
  std::atomic<ProcessingActivity> now_{ProcessingActivity::Idle};
  std::shared_ptr<service::Service> service_;
};

// ---------------------------------------------------------------- prevent sleep

class PreventSleep : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so a bus that did not start shows
    // as its own error instead of as missing calls.
    ASSERT_TRUE(logind_.ready()) << logind_.error();
  }
  quenlo::test::FakeLogind logind_;
};

struct EndCase {
  const char* name;
  std::string last;  // the status that ends the batch
  bool released;
};

// Each row runs the same batch and differs in its last status alone.
class PreventSleepBatch : public PreventSleep, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PreventSleepBatch, OneInhibitorWhileBusyReleasedAsTheLastStatusSays) {
  // On while idle: stored, and logind is not asked.
  EXPECT_EQ(set_prevent_sleep(true), true);
  EXPECT_EQ(raw("prevent_app_sleep_enabled"), "true");
  EXPECT_THAT(logind_.calls(), IsEmpty());

  // Processing starts, then its progress: one inhibitor.
  for (std::uint64_t files : {0, 1, 2, 3}) emit(processing(files));
  settle();
  // Four busy statuses lead to one request: an inhibitor already held is kept, not taken again.
  // The index given to released() counts the requests in order.
  EXPECT_THAT(logind_.calls(), ElementsAre(kInhibit));
  EXPECT_FALSE(logind_.released(0));

  emit(GetParam().last);
  settle();
  // logind learns of a release when the descriptor it handed out is closed, which may come
  // slightly after settle(). An expected release is therefore waited for.
  if (GetParam().released)
    EXPECT_TRUE(logind_.wait_released(0));
  else
    EXPECT_FALSE(logind_.released(0));
  // Still the one request from the start of the batch, so the last status did not swap the
  // inhibitor for a new one.
  EXPECT_EQ(logind_.calls().size(), 1u);
  EXPECT_THAT(reported_ids(), IsEmpty());
}

// A completed batch lets go when all values are shared. With allSharedValues false it still counts
// as busy, and the inhibitor stays.
INSTANTIATE_TEST_SUITE_P(UserSettings, PreventSleepBatch,
                         ::testing::Values(EndCase{"completed_all_shared", completed(true), true},
                                           EndCase{"idle", idle(), true},
                                           EndCase{"completed_mixed_stays_busy", completed(false), false}),
                         test_support::CaseName());

TEST_F(PreventSleep, SwitchingOffWhileBusyReleasesBeforeTheStore) {
  // No event is sent in this test: the setter asks for the current activity itself and takes the
  // inhibitor within the call.
  now_ = ProcessingActivity::Busy;
  EXPECT_EQ(set_prevent_sleep(true), true);
  EXPECT_THAT(logind_.calls(), ElementsAre(kInhibit));
  EXPECT_FALSE(logind_.released(0));

  EXPECT_EQ(set_prevent_sleep(false), false);
  EXPECT_TRUE(logind_.wait_released(0));
  EXPECT_EQ(raw("prevent_app_sleep_enabled"), "false");
  EXPECT_EQ(as_json(run(cmd::get_prevent_app_sleep_enabled(service_))), false);

  // A store that fails after the release: the inhibitor already follows the
  // new value, the stored one does not.
  EXPECT_EQ(set_prevent_sleep(true), true);
  // Released inhibitors are not reused. Switching on again makes a second request, which is index
  // 1 below.
  EXPECT_EQ(logind_.calls().size(), 2u);
  // Refused from here on, after "true" was written, so the old value has something to survive as.
  refuse_writes_of("prevent_app_sleep_enabled");
  const json refused = set_prevent_sleep(false);
  EXPECT_TRUE(refused.get<std::string>().starts_with("error: kv-store-set")) << refused;
  EXPECT_TRUE(logind_.wait_released(1));
  EXPECT_EQ(raw("prevent_app_sleep_enabled"), "true");
  EXPECT_THAT(reported_ids(), ElementsAre("prevent-app-sleep-update-error"));
}

TEST_F(PreventSleep, ARefusedInhibitorRejectsTheCallAndStoresNothing) {
  now_ = ProcessingActivity::Busy;
  logind_.refuse(true);
  EXPECT_EQ(set_prevent_sleep(true),
            "error: prevent-app-sleep-runtime-start\n\nCaused by:\n"
            "    0: Could not prevent power save mode for option PreventUserIdleSystemSleep\n"
            "    1: Permission denied");
  // The fake records a request even when it refuses it, so this shows one attempt and no retry.
  EXPECT_THAT(logind_.calls(), ElementsAre(kInhibit));
  // The inhibitor is asked for before the store is written, so the refusal leaves no row, and the
  // getter falls back to false.
  EXPECT_EQ(raw("prevent_app_sleep_enabled"), std::nullopt);
  EXPECT_EQ(as_json(run(cmd::get_prevent_app_sleep_enabled(service_))), false);
  EXPECT_THAT(reported_ids(), ElementsAre("prevent-app-sleep-update-error"));
}

// The payload is the raw JSON of the event, and reported lists the ids expected from the observer.
struct PayloadCase {
  const char* name;
  std::string payload;
  Strings reported;
};

class PreventSleepPayload : public PreventSleep, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PreventSleepPayload, NoStatusChangesNothing) {
  now_ = ProcessingActivity::Busy;
  // Written straight to the store, so the service takes no inhibitor here. With the setting on and
  // the activity busy, an observer that treated the payload as a change would ask logind, and the
  // empty call list would catch it.
  ASSERT_TRUE(run(store_.set(settings::prevent_app_sleep_enabled, true)));
  emit(GetParam().payload);
  settle();
  EXPECT_THAT(logind_.calls(), IsEmpty());
  EXPECT_EQ(reported_ids(), GetParam().reported);
}

// A valid payload is a JSON string with JSON inside. An empty text or an empty object inside it
// means no status and passes quietly. The bare object and the number are not strings, and "paused"
// has the right shape but an unknown type, so these three are reported.
INSTANTIATE_TEST_SUITE_P(
    UserSettings, PreventSleepPayload,
    ::testing::Values(PayloadCase{"empty_text", R"("")", {}}, PayloadCase{"empty_object_text", R"("{}")", {}},
                      PayloadCase{"object", R"({"type":"processing"})", {"prevent-app-sleep-observer-parse-error"}},
                      PayloadCase{"number", "42", {"prevent-app-sleep-observer-parse-error"}},
                      PayloadCase{"unknown_status", R"("{\"type\":\"paused\"}")",
                                  {"prevent-app-sleep-observer-parse-error"}}),
    test_support::CaseName());

struct FloodCase {
  const char* name;
  bool ends_busy;
};

class PreventSleepFlood : public PreventSleep, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(PreventSleepFlood, TheEndStateFollowsTheLastInput) {
  EXPECT_EQ(set_prevent_sleep(true), true);
  const bool ends_busy = GetParam().ends_busy;
  // The statuses alternate, and the last one has the wanted end. For i = 199 the left side is
  // true, so ends_busy true sends processing, and ends_busy false makes the comparison false and
  // sends idle.
  for (int i = 0; i < 200; ++i) emit(((i % 2 == 1) == ends_busy) ? processing(1) : idle());
  // The setter while the statuses are still being heard.
  now_ = ends_busy ? ProcessingActivity::Busy : ProcessingActivity::Idle;
  // now_ agrees with the last status sent, so the end state is the same whichever of the setter
  // and the events is applied last.
  EXPECT_EQ(set_prevent_sleep(true), true);
  settle();
  const std::size_t expected = ends_busy ? 1 : 0;
  // held() counts inhibitors taken and not yet released. Many may come and go during the flood, so
  // the test waits for the final count and does not fix the number of requests.
  EXPECT_TRUE(test_support::eventually([&] { return logind_.held() == expected; }, std::chrono::seconds(30)))
      << logind_.held() << " held of " << logind_.calls().size();
  EXPECT_THAT(reported_ids(), IsEmpty());
  // Heard by the one observer the service started, and by nobody else.
  EXPECT_EQ(app_.listener_count(prevent_app_sleep::kMediaStateEvent), 1u);
}

INSTANTIATE_TEST_SUITE_P(UserSettings, PreventSleepFlood,
                         ::testing::Values(FloodCase{"ends_busy", true}, FloodCase{"ends_idle", false}),
                         test_support::CaseName());

TEST_F(PreventSleep, StartUpWhileIdleAsksNothing) {
  EXPECT_EQ(as_json(run(cmd::get_prevent_app_sleep_enabled(service_))), false);
  // Setting off and idle; the second run below has it on and idle. Neither may ask logind.
  run(service_->init_prevent_app_sleep());
  ASSERT_TRUE(run(store_.set(settings::prevent_app_sleep_enabled, true)));
  run(service_->init_prevent_app_sleep());
  EXPECT_THAT(logind_.calls(), IsEmpty());
  // Busy at start: held from then on.
  now_ = ProcessingActivity::Busy;
  // The same call with the setting on and the activity busy, now the one combination that needs an
  // inhibitor.
  run(service_->init_prevent_app_sleep());
  EXPECT_THAT(logind_.calls(), ElementsAre(kInhibit));
  EXPECT_FALSE(logind_.released(0));
  EXPECT_THAT(reported_ids(), IsEmpty());
}

// Built on ServiceFixture and not PreventSleep, so no logind is started for it.
TEST_F(ServiceFixture, WithoutASystemBusOnlyABusyStatusFails) {
  // A path in the test's own directory where nothing listens, so connecting to the system bus
  // fails.
  const std::string absent = "unix:path=" + (dir_ / "no-bus");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", absent.c_str(), 1);
  ASSERT_TRUE(run(store_.set(settings::prevent_app_sleep_enabled, true)));
  run(service_->init_prevent_app_sleep());
  // Idle needs no inhibitor, so the missing bus goes unnoticed at start-up.
  EXPECT_THAT(reported_ids(), IsEmpty());

  emit(processing(0));
  settle();
  // The event has no caller to answer, so the observer's report is the only sign of the failure.
  EXPECT_THAT(reported_ids(), ElementsAre("prevent-app-sleep-observer-update-error"));
  // Start-up while busy reports under its own id.
  now_ = ProcessingActivity::Busy;
  run(service_->init_prevent_app_sleep());
  // The earlier observer error is absent, because reading reported_ids() above already took it.
  EXPECT_THAT(reported_ids(), ElementsAre("prevent-app-sleep-init-error"));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// ---------------------------------------------------------------- always on top

// A window that keeps its flag, or refuses it as a closed one does.
class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, bool refuses) : label_(std::move(label)), refuses_(refuses) {}
  const std::string& label() const override { return label_; }
  // Fills in the label and the flag; the other fields keep their defaults.
  shell::WindowState state() const override {
    shell::WindowState s;
    s.label = label_;
    s.always_on_top = on_top_;
    return s;
  }
  // The operations these tests do not look at succeed without doing anything.
  Result<void> show() override { return {}; }
  Result<void> hide() override { return {}; }
  Result<void> set_focus() override { return {}; }
  Result<void> set_size(shell::WindowSize) override { return {}; }
  Result<void> set_always_on_top(bool on_top) override {
    // Makes the thread part of the test: a service that called the window directly from a worker
    // would get this error, and the cases that expect success would fail.
    if (!runtime::is_main_thread()) return fail("off the main thread");
    // Comes before the assignment, so a refusing window keeps its old flag.
    if (refuses_) return fail("window-closed " + label_);
    on_top_ = on_top;
    return {};
  }
  Result<void> navigate(std::string) override { return {}; }
  Result<void> request_user_attention() override { return {}; }
  Result<void> close() override { return {}; }
  bool on_top() const { return on_top_; }

 private:
  std::string label_;
  bool refuses_;
  // Set on the main thread and read by the test, hence atomic.
  std::atomic<bool> on_top_{false};
};

class AlwaysOnTop : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The window takes its flag on the main thread only, so one has to be running before a test
    // places a window.
    main_thread_.emplace();
  }
  // Ended here, while app_, the service and the windows still exist, so nothing queued on it can
  // reach them after they are gone.
  void TearDown() override { main_thread_.reset(); }
  // Placing a second window under the same label puts it in the first one's stead, which the tests
  // below use to turn a willing window into a refusing one.
  std::shared_ptr<FakeWindow> place(const std::string& label, bool refuses) {
    auto window = std::make_shared<FakeWindow>(label, refuses);
    app_.put_window(window);
    return window;
  }
  json set_on_top(bool enabled) { return as_json(run(cmd::set_main_window_always_on_top_enabled(enabled, service_))); }

  std::optional<MainThread> main_thread_;
};

// One row: the window there is, who refuses, and then the expected answer, stored row, flag and
// reports.
struct OnTopCase {
  const char* name;
  const char* window;  // the label of the one window there is; none when null
  bool refuses;
  bool store_refuses;
  std::string answer;  // the answer's start
  std::optional<std::string> stored;
  bool flag;  // the window's flag afterwards
  Strings reported;
};

class AlwaysOnTopSet : public AlwaysOnTop, public ::testing::WithParamInterface<OnTopCase> {};

TEST_P(AlwaysOnTopSet, WindowFirstThenTheStore) {
  const OnTopCase& c = GetParam();
  std::shared_ptr<FakeWindow> window = c.window ? place(c.window, c.refuses) : nullptr;
  if (c.store_refuses) refuse_writes_of("main_window_always_on_top_enabled");
  const json answer = set_on_top(true);
  // The answer is compared as dumped JSON, where a line break is the two characters \n, which is
  // why the rows use raw strings. As a prefix is enough, the store's row can stop after its id
  // without a closing quote.
  EXPECT_TRUE(answer.dump().starts_with(c.answer)) << answer;
  EXPECT_EQ(raw("main_window_always_on_top_enabled"), c.stored);
  // Without a window there is no flag to check, and the row's value is not used.
  if (window) {
    EXPECT_EQ(window->on_top(), c.flag);
  }
  EXPECT_EQ(reported_ids(), c.reported);
}

// No main window is not an error: the value is stored, and a window with another label is left
// alone. A refusing window stops the change before the store, so no row appears. A refusing store
// comes too late for the window, which stays on top although nothing was saved.
INSTANTIATE_TEST_SUITE_P(
    UserSettings, AlwaysOnTopSet,
    ::testing::Values(
        OnTopCase{"main_window", "main", false, false, "true", "true", true, {}},
        OnTopCase{"no_window", nullptr, false, false, "true", "true", false, {}},
        OnTopCase{"another_window_only", "settings", false, false, "true", "true", false, {}},
        OnTopCase{"refusing_window",
                  "main",
                  true,
                  false,
                  R"("error: window-set-always-on-top-main\n\nCaused by:\n    window-closed main")",
                  std::nullopt,
                  false,
                  {"main-window-always-on-top-update-error"}},
        OnTopCase{"store_refuses",
                  "main",
                  false,
                  true,
                  R"("error: kv-store-set)",
                  std::nullopt,
                  true,
                  {"main-window-always-on-top-update-error"}}),
    test_support::CaseName());

TEST_F(AlwaysOnTop, TheToggleFlipsTheStoredValueAndReportsTwiceOnFailure) {
  auto window = place("main", false);
  EXPECT_EQ(as_json(run(cmd::get_main_window_always_on_top_enabled(service_))), false);
  // Nothing is stored yet, which reads as false, so the first toggle switches on and the second
  // one off again.
  run(main_window_always_on_top::toggle_task(&app_));
  EXPECT_EQ(as_json(run(cmd::get_main_window_always_on_top_enabled(service_))), true);
  EXPECT_TRUE(window->on_top());
  run(main_window_always_on_top::toggle_task(&app_));
  EXPECT_EQ(as_json(run(cmd::get_main_window_always_on_top_enabled(service_))), false);
  EXPECT_FALSE(window->on_top());
  EXPECT_THAT(reported_ids(), IsEmpty());

  // Replaces the willing window, so the next toggle tries to switch on and is refused.
  place("main", true);
  run(main_window_always_on_top::toggle_task(&app_));
  // The window is asked first, so the failed toggle leaves the stored value as it was.
  EXPECT_EQ(raw("main_window_always_on_top_enabled"), "false");
  // Reported once by the service's toggle and once more by the task the shortcut runs.
  EXPECT_THAT(reported_ids(), ElementsAre("main-window-always-on-top-toggle-error",
                                          "global-shortcut-main-window-always-on-top-toggle-error"));
}

TEST_F(AlwaysOnTop, StartUpAppliesTheStoredValueWithoutWritingIt) {
  auto window = place("main", false);
  put_raw("main_window_always_on_top_enabled", "true");
  // Any write during start-up would now fail and be reported, so the empty report below shows that
  // there was none.
  refuse_writes_of("main_window_always_on_top_enabled");
  run(service_->init_main_window_always_on_top());
  EXPECT_TRUE(window->on_top());
  EXPECT_THAT(reported_ids(), IsEmpty());

  // The stored value is still true, so start-up asks this window as well, and its refusal is
  // reported under the init id.
  place("main", true);
  run(service_->init_main_window_always_on_top());
  EXPECT_THAT(reported_ids(), ElementsAre("main-window-always-on-top-init-error"));
}

// The plain fixture registers no service, so the task has none to call. Just the shortcut's own id
// is reported, without the service's toggle error seen above.
TEST_F(UserSettingsFixture, TheToggleWithoutAServiceReportsIt) {
  run(main_window_always_on_top::toggle_task(&app_));
  EXPECT_THAT(reported_ids(), ElementsAre("global-shortcut-main-window-always-on-top-toggle-error"));
}

}  // namespace
}  // namespace quenlo::features::usersettings::test
