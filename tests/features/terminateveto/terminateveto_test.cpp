// The terminate veto: what quits at once, what asks, what an answer does and
// when insisting quits without one.
#include "features/terminateveto/terminateveto.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "corvane/config/config.hpp"
#include "corvane/config/models.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/state_jobs.hpp"
#include "features/mf/bare_handler.hpp"
#include "runtime/channel.hpp"
#include "runtime/test_support.hpp"
#include "shell/dialogs.hpp"
#include "shell/run_events.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::terminateveto {
namespace {

using ext::engine::Job;
using test_support::eventually;

using QuitApp = test_support::ExitRecordingApp;

// A quit dialog per question, answered when the test says.
class AskedDialogs final : public shell::Dialogs {
 public:
  // The veto needs neither file dialog, so a call to one comes back as an error.
  runtime::Task<Result<std::optional<std::string>>> save_file(shell::SaveFileDialog) override {
    co_return fail("not asked here");
  }
  runtime::Task<Result<std::vector<std::filesystem::path>>> open_files(shell::OpenFileDialog) override {
    co_return fail("not asked here");
  }
  runtime::Task<Result<bool>> confirm_quit(shell::QuitConfirmation dialog) override {
    {
      // The lock ends before the co_await. Held across it, asked() would block for as long as the
      // dialog is open, and the coroutine could resume on a thread that doesn't own the mutex.
      std::lock_guard lock(mutex_);
      asked_.push_back(dialog.message + "|" + dialog.confirm + "|" + dialog.cancel);
    }
    std::optional<bool> answer = co_await answers_.second.recv();
    // A closed channel gives no value, which counts as a cancel, so ending a test never confirms a
    // quit.
    co_return answer.value_or(false);
  }
  // The channel is unbounded, so sending never waits for a question; an early answer stays queued
  // for the next dialog.
  void answer(bool confirmed) { ASSERT_TRUE(answers_.first.send(confirmed)); }
  std::vector<std::string> asked() const {
    // Questions are added on a runtime thread while the test polls, so the list is copied under
    // the lock.
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::pair<runtime::UnboundedSender<bool>, runtime::UnboundedReceiver<bool>> answers_ =
      runtime::unbounded_channel<bool>();
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// The veto's loop runs in the app as it would in production, while the test plays the user: busy()
// adds work, request() sends a termination with a chosen time, and the dialogs record the
// questions. The outcome arrives on other threads, so quit() and asked() poll for it.
class TerminateVeto : public ::testing::Test {
 protected:
  void SetUp() override {
    // Managed under the interface type, since lookups in the app go by type. The dialogs and the
    // media handler are in place before the loop starts and can look for them.
    app.manage(std::shared_ptr<shell::Dialogs>(dialogs));
    media = mf::test::bare_handler(app);
    app.manage(media);
    // create returns the handler with the receiving end of its queue, and the loop takes over that
    // end. Requests go through handler->sender().
    auto [made, receiver] = Handler::create(app);
    handler = made;
    app.spawn(run(handler, std::move(receiver)));
  }
  void TearDown() override { app.wind_down(); }

  void busy(const std::string& id) {
    // A running job holds back the quit, while a queued one does not.
    media->engine()->jobs.insert(
        id, Job{Job::Running{id, "/in/" + id, ext::engine::Indeterminate{}, ext::engine::JobStage{"encode", 0, 1, "x"}}});
  }
  // One request made at `at`, waiting for room.
  void request(Request at) { ASSERT_TRUE(runtime::test::block_on(rt, handler->sender().send(at))); }
  bool quit() const {
    // Compares the whole list, so a second exit or another code never matches.
    return eventually([&] { return app.exits() == std::vector<int>{shell::kOwnQuitExitCode}; },
                      runtime::test::kHangGuard);
  }
  bool asked(std::size_t n) const {
    // Waits for exactly n questions. One too many keeps this false until the time runs out.
    return eventually([&] { return dialogs->asked().size() == n; }, runtime::test::kHangGuard);
  }

  runtime::test::CurrentRuntime current{4};
  runtime::Runtime& rt = current.rt();
  QuitApp app;
  std::shared_ptr<AskedDialogs> dialogs = std::make_shared<AskedDialogs>();
  std::shared_ptr<mf::Handler> media;
  std::shared_ptr<Handler> handler;
};

TEST_F(TerminateVeto, WithNothingRunningItQuitsAtOnce) {
  // A job waiting for its turn holds nothing.
  media->engine()->jobs.insert("queued", Job{Job::Queued{"queued", "/in/queued"}});
  runtime::test::block_on(rt, send_terminate_request(handler->sender()));
  EXPECT_TRUE(quit()) << testing::PrintToString(app.exits());
  EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(TerminateVeto, ARunningJobAsksOnceAndOnlyConfirmingQuits) {
  busy("running");
  // Times are in milliseconds. This and the next two requests span two seconds and number three,
  // one short of forcing the quit, so that the dialog alone decides.
  request(1'000'000);
  ASSERT_TRUE(asked(1));
  EXPECT_EQ(dialogs->asked()[0], "terminate_veto_dialog_message|terminate_veto_dialog_confirm_button|"
                                 "terminate_veto_dialog_cancel_button");
  // The open dialog stands for the next request.
  request(1'001'000);
  request(1'002'000);
  dialogs->answer(false);
  // Kept running; a request once the dialog has closed asks again (one made
  // while it was still closing stands for it, so ask until it does).
  Request later = 1'020'000;
  ASSERT_TRUE(eventually(
      [&] {
        // Each try is 20 seconds after the last, so no four fall within one ten-second window
        // however often this repeats. With closer times the retries could force the quit by
        // themselves.
        request(later += 20'000);
        return dialogs->asked().size() == 2;
      },
      runtime::test::kHangGuard))
      << testing::PrintToString(dialogs->asked());
  // Declining neither quit the app nor touched the job.
  EXPECT_TRUE(app.exits().empty());
  EXPECT_EQ(media->engine()->jobs.busy_count(), 1u);
  dialogs->answer(true);
  EXPECT_TRUE(quit()) << testing::PrintToString(app.exits());
}

TEST_F(TerminateVeto, TheFourthRequestWithinTenSecondsQuitsWhileTheDialogIsOpen) {
  busy("running");
  // Three requests at 50, 52 and 55 seconds open a single dialog and don't force anything.
  for (const Request at : {Request{50'000}, Request{52'000}, Request{55'000}}) request(at);
  ASSERT_TRUE(asked(1));
  EXPECT_TRUE(app.exits().empty());
  // 59,999 - 50,000 is 9,999 ms, so the first request still counts and this is the fourth. No
  // answer is ever sent, so the quit can't come from the dialog.
  request(59'999);
  EXPECT_TRUE(quit()) << testing::PrintToString(app.exits());
  EXPECT_EQ(dialogs->asked().size(), 1u);
}

TEST_F(TerminateVeto, WithoutTheQueueARequestIsReportedAndChangesNothing) {
  // This app manages no media handler, so the loop can't tell whether a job is running. It reports
  // that and goes on without quitting.
  QuitApp bare;
  auto [lonely, receiver] = Handler::create(bare);
  bare.spawn(run(lonely, std::move(receiver)));
  ASSERT_TRUE(runtime::test::block_on(rt, lonely->sender().send(now())));
  EXPECT_TRUE(eventually([&] {
    return bare.reports() == std::vector<std::string>{"terminate-veto-new-request-handle-error"};
  }, runtime::test::kHangGuard)) << testing::PrintToString(bare.reports());
  EXPECT_TRUE(bare.exits().empty());
  bare.wind_down();
}

// Installed by the setup: a request made before (a signal during the start)
// is decided once the veto exists; without the quit signals the veto is left
// out and says why.
TEST(TerminateVetoInstall, ARequestFromBeforeIsDecidedAndAMissingQuitRouteLeavesItOut) {
  runtime::test::CurrentRuntime current{2};
  const auto config = corvane::config::load().value();
  {
    QuitApp app;
    // No handler exists yet. The request is neither lost nor reported, and install picks it up
    // below.
    request_termination(app);
    EXPECT_TRUE(app.reports().empty());
    install({.app = app, .config = config, .version = "1"}, Result<void>{});
    ASSERT_TRUE(Handler::try_managed(app));
    // Decided: without the queue that is a report.
    EXPECT_TRUE(eventually(
        [&] { return app.reports() == std::vector<std::string>{"terminate-veto-new-request-handle-error"}; },
        runtime::test::kHangGuard))
        << testing::PrintToString(app.reports());
    app.wind_down();
  }
  QuitApp app;
  // The failed result stands for quit signals that couldn't be set up. The veto is not managed
  // then, and the report carries its own id.
  install({.app = app, .config = config, .version = "1"}, fail("quit-signals-pipe"));
  EXPECT_FALSE(Handler::try_managed(app));
  EXPECT_EQ(app.reports(), std::vector<std::string>{"terminate-veto-handler-init-error"});
  app.wind_down();
}

// Which requests force the quit: four or more within the ten seconds that
// end with the newest.
TEST(TerminateVetoInsistence, FourWithinTheWindowForceItAndOlderOnesFallOut) {
  // The window is open at its old end. With 100,000 first, 109,999 is 9,999 ms later and makes
  // four, but 110,000 is exactly 10,000 ms later, so the first has dropped out and three remain.
  // After a pause, counting starts over: at 20,002 there are three in the window, at 20,003 four.
  const struct {
    const char* name;
    std::vector<Request> times;
    bool forced;  // by the last
  } cases[] = {
      {"four_in_a_second", {0, 200, 400, 600}, true},
      {"four_within_the_window", {100'000, 103'000, 106'000, 109'999}, true},
      {"the_first_just_out", {100'000, 103'000, 106'000, 110'000}, false},
      {"spread_over_eleven_seconds", {100'000, 103'667, 107'334, 111'000}, false},
      {"three_are_not_enough", {0, 1, 2}, false},
      {"old_ones_do_not_count_again", {0, 1, 2, 20'000, 20'001, 20'002}, false},
      {"the_sixth_after_a_pause", {0, 1, 2, 20'000, 20'001, 20'002, 20'003}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestApp app;
    // Only the handler is kept and insists() is called directly, with no loop running. A new one
    // per case keeps times from carrying over.
    const auto handler = Handler::create(app).first;
    bool forced = false;
    // insists() records the time as well as judging it, so every time is fed in order and the last
    // verdict is kept.
    for (const Request t : c.times) forced = handler->insists(t);
    EXPECT_EQ(forced, c.forced);
  }
}

TEST(TerminateVetoClock, ARequestCarriesMillisecondsSinceTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(now(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))), Request{1'700'000'000'123});
  // A clock set before 1970 gives 0 rather than a negative or wrapped value.
  EXPECT_EQ(now(system_clock::time_point(std::chrono::milliseconds(-5))), Request{0});
}

}  // namespace
}  // namespace quenlo::features::terminateveto
