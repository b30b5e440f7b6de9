// Completion notifications: the observed phase, the five-second rule with
// injected times, the mode's forms and fallbacks, the set command against a
// server that is there, absent or mute, and what a finished batch posts.
#include "features/medianotifications/medianotifications.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "features/l10n/bundle.hpp"
#include "features/l10n/localiser.hpp"
#include "features/usersettings/usersettings_support.hpp"
#include "support/eventually.hpp"

namespace quenlo::features::medianotifications {
namespace {

namespace ps = mf::processing_status;
using Mode = CompletionNotificationMode;

mf::MediaFilesProcessingStatus idle() { return {ps::Idle{}}; }
mf::MediaFilesProcessingStatus processing() { return {ps::Processing{.filesCountTotal = 3, .timestampStart = 1000}}; }
// The counts are fixed at two done and one failed of three, which is where the texts checked below
// get their numbers. The times are in milliseconds, and a missing finish is the case in which the
// present time has to stand in.
ps::Completed batch(std::uint64_t start, std::optional<std::uint64_t> finish, bool all = true) {
  return ps::Completed{.allSharedValues = all,
                       .filesCountCompleted = 2,
                       .filesCountFailed = 1,
                       .filesCountTotal = 3,
                       .timestampStart = start,
                       .timestampFinish = finish};
}
// From 1000 to 9000 is eight seconds, long enough for the five-second mode as well.
mf::MediaFilesProcessingStatus completed(bool all = true) { return {batch(1000, 9000, all)}; }

// A completed state whose shared values are not all there still counts as processing, so the batch
// ends later, when they are.
TEST(MediaNotificationsPhase, OnlyACompletedStateWithEverySharedValueEndsTheBatch) {
  EXPECT_EQ(phase_of(idle()), Phase::Idle);
  EXPECT_EQ(phase_of(processing()), Phase::Processing);
  EXPECT_EQ(phase_of(completed(false)), Phase::Processing);
  EXPECT_EQ(phase_of(completed(true)), Phase::Completed);
}

// The length is finish minus start, and now replaces a missing finish. The limit is inclusive:
// 10000 to 14999 is too short even with now at 99999, and 10000 to 15000 is enough even with now
// at 0. A finish before the start must give false; the values are unsigned, so a bare 10000 -
// 20000 would wrap to a huge length.
TEST(MediaNotificationsWorth, TheModeAndTheBatchLengthDecide) {
  struct Case {
    const char* name;
    Mode mode;
    ps::Completed completed;
    std::uint64_t now;
    bool expected;
  };
  const Case cases[] = {
      {"never", Mode::Never, batch(0, 60000), 60000, false},
      {"always, short", Mode::Always, batch(1000, 1001), 1001, true},
      {"4999 ms", Mode::AfterFiveSeconds, batch(10000, 14999), 99999, false},
      {"5000 ms", Mode::AfterFiveSeconds, batch(10000, 15000), 0, true},
      {"no finish, now 4999 ms after", Mode::AfterFiveSeconds, batch(10000, std::nullopt), 14999, false},
      {"no finish, now 5000 ms after", Mode::AfterFiveSeconds, batch(10000, std::nullopt), 15000, true},
      {"finish before start", Mode::AfterFiveSeconds, batch(20000, 10000), 99999, false},
  };
  for (const auto& c : cases) EXPECT_EQ(worth_notifying(c.mode, c.completed, c.now), c.expected) << c.name;
}

// Two forms are read: the exact name, or an object with that name as its member and null as the
// value. Another case, a number, or a member with the value 1 is refused.
TEST(MediaNotificationsMode, ReadsTheNameOrItsOneMemberObjectOnly) {
  struct Case {
    const char* json;
    std::optional<Mode> expected;
  };
  const Case cases[] = {
      {R"("never")", Mode::Never},
      {R"("always")", Mode::Always},
      {R"("afterFiveSeconds")", Mode::AfterFiveSeconds},
      {R"({"afterFiveSeconds": null})", Mode::AfterFiveSeconds},
      {R"("AfterFiveSeconds")", std::nullopt},
      {"1", std::nullopt},
      {R"({"always": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = codec::read_json<Mode>(c.json);
    if (c.expected) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().render();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_FALSE(read.error().render().empty()) << c.json;
    }
  }
  auto refused = codec::read_json<Mode>(R"("sometimes")");
  ASSERT_FALSE(refused);
  const std::string text = refused.error().render();
  // The message has to name both the refused value and the three accepted ones, so that whoever
  // sees it knows what would have been right.
  for (const char* part : {"sometimes", "never", "always", "afterFiveSeconds"})
    EXPECT_NE(text.find(part), std::string::npos) << text;
  // Writing uses the plain name, whichever form was read.
  EXPECT_EQ(codec::to_json_text(Mode::AfterFiveSeconds), R"("afterFiveSeconds")");
}

// A notification server as the handler sees it: present, absent or failing
// as told, keeping what it was given.
class FakePoster final : public Poster {
 public:
  // Stands for a server that is there, one that is absent, and a query that fails without an
  // answer.
  enum class Answer { yes, no, error };
  // Nothing is awaited while the lock is held, so the coroutine cannot be suspended with it or
  // resume on another thread. The query is counted before the answer is chosen, so failed ones
  // count too.
  runtime::Task<Result<bool>> allowed() const override {
    std::lock_guard lock(mutex_);
    ++queries_;
    if (answer_ == Answer::error) co_return fail("Timeout was reached");
    co_return answer_ == Answer::yes;
  }
  // The notification is kept before the failure is returned, so posted() counts attempts and not
  // successes. The rows with a refusing server rely on this.
  runtime::Task<Result<void>> post(platform::Notification notification) const override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(notification));
    if (post_fails_) co_return fail("refused");
    co_return Result<void>{};
  }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = a;
  }
  void post_fails(bool fails) {
    std::lock_guard lock(mutex_);
    post_fails_ = fails;
  }
  // Returns a copy made under the lock, as the handler may be posting on another thread while a
  // test polls.
  std::vector<platform::Notification> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  int queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  // Mutable, like the counter and the list below, because the interface's methods are const and
  // still have to record what they get.
  mutable std::mutex mutex_;
  Answer answer_ = Answer::yes;
  bool post_fails_ = false;
  mutable int queries_ = 0;
  mutable std::vector<platform::Notification> posted_;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MediaNotificationsTest : public usersettings::test::UserSettingsFixture {
 protected:
  // The settings table must exist before the handler reads a mode from it. The localiser is made
  // and filled before it is moved into app_, and the handler comes after it, since a finished
  // batch needs its texts.
  void SetUp() override {
    ASSERT_TRUE(run(store_.init_table()));
    auto localiser = l10n::Localiser::create(app_, db_, "l10n");
    ASSERT_TRUE(localiser) << localiser.error().render();
    // Builds the English texts from the source tree's own file, so the expected wording below
    // changes together with en.ftl.
    auto bundle = l10n::build_bundle(
        "en", read_text(std::filesystem::path(QUENLO_SOURCE_DIR) / "resources/translations/core/en.ftl"), "en");
    ASSERT_TRUE(bundle) << bundle.error().render();
    // Filling the fallback slot is enough for the tests to get English texts, with no language
    // chosen.
    ASSERT_TRUE(localiser->replace_locked_value(l10n::BundleSlot::Fallback, *bundle));
    app_.manage(std::make_shared<l10n::Localiser>(std::move(*localiser)));
    handler_ = std::make_shared<Handler>(app_, std::make_shared<usersettings::storage::Storage>(store_), poster_);
    app_.listen(std::string(kModeChangedEvent), [this](const shell::Event& event) {
      // Events may arrive on another thread than the test's, so the list has its own mutex.
      std::lock_guard lock(events_mutex_);
      events_.push_back(event.text.str());
    });
  }

  // Hands one state to the handler and waits for the result. The time is passed in, so no test
  // depends on the clock; it also ends up in the notification's request id.
  Result<void> feed(mf::MediaFilesProcessingStatus state, std::uint64_t now = 100000) {
    return run(update_at(handler_, std::move(state), now));
  }
  // Delivers waiting events first and locks afterwards, because the listener needs the same mutex.
  // The list holds everything since the start of the test.
  std::vector<std::string> events() {
    app_.flush_listeners();
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::shared_ptr<FakePoster> poster_ = std::make_shared<FakePoster>();
  std::shared_ptr<Handler> handler_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(MediaNotificationsTest, ABatchOfThreeWithOneFailedPostsOneLocalisedNotification) {
  // Stored as JSON text, hence the quotes inside the raw string.
  put_raw(std::string(kModeKey), R"("always")");
  ASSERT_TRUE(feed(processing()));
  EXPECT_TRUE(poster_->posted().empty());
  ASSERT_TRUE(feed(completed(), 123456));
  const auto posted = poster_->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].app_name, "Quenlo");
  // One failed file is enough to change the title, although two others were done.
  EXPECT_EQ(posted[0].summary, "Done with errors");
  // The localiser isolates each placeable, as it does for every text.
  EXPECT_EQ(posted[0].body, "\u2068" "2\u2069 processed, \u2068" "1\u2069 failed.");
  // The pairs are compared in order. The request id ends in the time given to feed, 123456 here.
  const std::vector<std::pair<std::string, std::string>> hints{
      {"desktop-entry", "com.quenlo"},
      {"x-quenlo-thread", "quenlo.processing-complete"},
      {"x-quenlo-request-id", "completion-notification-123456"}};
  EXPECT_EQ(posted[0].hints, hints);
}

// A completed state posts when processing came directly before it. The repeated one finds the
// batch already ended, one with no processing before it belongs to no batch seen, and an idle
// state in between drops the batch.
TEST_F(MediaNotificationsTest, EachBatchPostsOnceAndOnlyAfterItsProcessingWasSeen) {
  put_raw(std::string(kModeKey), R"("always")");
  struct Case {
    const char* name;
    std::vector<mf::MediaFilesProcessingStatus> states;
    std::size_t posts;
  };
  const std::vector<Case> cases = {
      {"processing, completed, completed again", {processing(), completed(), completed()}, 1},
      {"completed without every value, then with", {processing(), completed(false), completed(true)}, 1},
      {"completed first after start", {completed()}, 0},
      {"idle in between", {processing(), idle(), completed()}, 0},
      {"two batches", {processing(), completed(), processing(), completed()}, 2},
  };
  for (const auto& c : cases) {
    // The handler remembers the last phase, so each row gets a new one. The new poster is assigned
    // inside the call, so handler and test share the same object.
    handler_ = std::make_shared<Handler>(app_, std::make_shared<usersettings::storage::Storage>(store_),
                                         poster_ = std::make_shared<FakePoster>());
    for (const auto& state : c.states) ASSERT_TRUE(feed(state)) << c.name;
    EXPECT_EQ(poster_->posted().size(), c.posts) << c.name;
  }
}

// The payloads as the media-files handler emits them: a JSON string holding the state's text.
std::string payload_of(const mf::MediaFilesProcessingStatus& state) {
  // The text is encoded twice: the state becomes JSON text, and that text becomes a JSON string
  // with its quotes escaped.
  return nlohmann::json(codec::to_json_text(state)).dump();
}

TEST_F(MediaNotificationsTest, EmptyPayloadsChangeNothingAndUnreadableOnesAreReported) {
  put_raw(std::string(kModeKey), R"("always")");
  // The three middle payloads are no payload at all, a string holding an empty object, and an
  // empty string. They stand between processing and completed: had one of them reset the phase,
  // the last payload would post nothing.
  for (const std::string& payload : {payload_of(processing()), std::string(), std::string(R"("{}")"),
                                     std::string(R"("")"), payload_of(completed())})
    on_combined_state(handler_, payload);
  // on_combined_state does not give back a result to wait for, so the post is awaited by polling.
  ASSERT_TRUE(test_support::eventually([&] { return poster_->posted().size() == 1; }, std::chrono::seconds(30)));
  // The first is a bare object where a string is expected, the second a proper string with an
  // unknown type. Both are reported under the same id and post nothing.
  on_combined_state(handler_, R"({"type":"idle"})");
  on_combined_state(handler_, R"("{\"type\":\"done\"}")");
  EXPECT_EQ(reported_ids(), (std::vector<std::string>{"completion-notification-parse-error",
                                                      "completion-notification-parse-error"}));
  EXPECT_EQ(poster_->posted().size(), 1u);
}

// The same limit as in the table above, now through the handler and the stored mode. The short
// batch is finished although nothing was posted, so the second one needs a processing state of its
// own.
TEST_F(MediaNotificationsTest, AfterFiveSecondsPostsFromFiveThousandMilliseconds) {
  put_raw(std::string(kModeKey), R"("afterFiveSeconds")");
  ASSERT_TRUE(feed(processing()));
  ASSERT_TRUE(feed({batch(10000, 14999)}));
  EXPECT_TRUE(poster_->posted().empty());
  ASSERT_TRUE(feed(processing()));
  ASSERT_TRUE(feed({batch(10000, 15000)}));
  EXPECT_EQ(poster_->posted().size(), 1u);
}

// With no server the post is still tried once and its refusal is not passed on. A query that fails
// ends the matter before any post. With a server present, the refusal becomes the error of the
// call.
TEST_F(MediaNotificationsTest, TheServersAnswerDecidesWhatAFinishedBatchDoes) {
  put_raw(std::string(kModeKey), R"("always")");
  struct Case {
    const char* name;
    FakePoster::Answer answer;
    bool post_fails;
    std::size_t posts;
    std::string error;  // the outermost message, empty when none
  };
  const Case cases[] = {
      {"absent: posted all the same, unchecked", FakePoster::Answer::no, true, 1, ""},
      {"unanswered: nothing posted", FakePoster::Answer::error, false, 0, "completion-notification-macos-settings"},
      {"present but refusing", FakePoster::Answer::yes, true, 1, "completion-notification-macos-show"},
  };
  for (const auto& c : cases) {
    handler_ = std::make_shared<Handler>(app_, std::make_shared<usersettings::storage::Storage>(store_),
                                         poster_ = std::make_shared<FakePoster>());
    poster_->answer(c.answer);
    poster_->post_fails(c.post_fails);
    ASSERT_TRUE(feed(processing())) << c.name;
    Result<void> done = feed(completed());
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().render();
    } else {
      ASSERT_FALSE(done) << c.name;
      // message() gives the outermost text, which tells the failed query from the failed post.
      EXPECT_EQ(done.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(poster_->posted().size(), c.posts) << c.name;
  }
}

// The older flag counts when the mode is missing or cannot be read, as with "sometimes". True
// means always, and false or a value that is no boolean means never. A readable mode wins over the
// flag: afterFiveSeconds stays although the flag is true.
TEST_F(MediaNotificationsTest, TheModeFallsBackToTheOlderFlag) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::string> legacy;
    Mode expected;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, Mode::Never},
      {"older flag true", std::nullopt, "true", Mode::Always},
      {"older flag false", std::nullopt, "false", Mode::Never},
      {"unreadable mode, older flag true", R"("sometimes")", "true", Mode::Always},
      {"older flag of another form", std::nullopt, R"("yes")", Mode::Never},
      {"mode over the older flag", R"({"afterFiveSeconds":null})", "true", Mode::AfterFiveSeconds},
  };
  for (const auto& c : cases) {
    // Both keys are cleared, so a row that stores just one of them does not read the other from
    // the row before.
    execute("DELETE FROM " + store_.table().quoted_name());
    if (c.mode) put_raw(std::string(kModeKey), *c.mode);
    if (c.legacy) put_raw(std::string(kLegacyEnabledKey), *c.legacy);
    auto answer = run(commands::get_mode(handler_));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
  }
}

// What is stored can differ from what was asked: without a server, always becomes never. The event
// follows the stored value. From never to that forced never there is no event; from always there
// is one.
TEST_F(MediaNotificationsTest, SettingStoresWhatTheServerAllowsAndTellsOfAChange) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the stored mode
    FakePoster::Answer answer;
    Mode requested;
    Mode stored;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"always with a server, from never", R"("never")", FakePoster::Answer::yes, Mode::Always, Mode::Always,
       {R"({"mode":"always"})"}},
      {"always without a server, from never", R"("never")", FakePoster::Answer::no, Mode::Always, Mode::Never, {}},
      {"always without a server, from always", R"("always")", FakePoster::Answer::no, Mode::Always, Mode::Never,
       {R"({"mode":"never"})"}},
      {"afterFiveSeconds, unchanged", R"("afterFiveSeconds")", FakePoster::Answer::yes, Mode::AfterFiveSeconds,
       Mode::AfterFiveSeconds, {}},
      {"never asks nothing", R"("always")", FakePoster::Answer::error, Mode::Never, Mode::Never,
       {R"({"mode":"never"})"}},
  };
  // Events pile up over the rows, so this marks where the present row's events begin.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    execute("DELETE FROM " + store_.table().quoted_name());
    if (c.before) put_raw(std::string(kModeKey), *c.before);
    // Put back for each row, to show that a successful set removes the older flag, even when the
    // mode itself does not change.
    put_raw(std::string(kLegacyEnabledKey), "true");
    poster_->answer(c.answer);
    const int queries = poster_->queries();
    auto answer = run(commands::set_mode_with(c.requested, handler_));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().render();
    EXPECT_EQ(*answer, c.stored) << c.name;
    EXPECT_EQ(raw(std::string(kModeKey)), codec::to_json_text(c.stored)) << c.name;
    EXPECT_EQ(raw(std::string(kLegacyEnabledKey)), std::nullopt) << c.name;
    // Asking for never sends no query, which is why that row succeeds although the poster would
    // answer with an error.
    EXPECT_EQ(poster_->queries() - queries, c.requested == Mode::Never ? 0 : 1) << c.name;
    const auto all = events();
    const std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    EXPECT_EQ(fresh, c.events) << c.name;
  }
}

// The query comes before any write, so a failure leaves the settings as they were. The older flag
// must stay: with no mode stored, it is what still makes the mode read as always.
TEST_F(MediaNotificationsTest, AnUnansweredQueryRejectsTheSetAndStoresNothing) {
  put_raw(std::string(kLegacyEnabledKey), "true");
  poster_->answer(FakePoster::Answer::error);
  auto answer = run(commands::set_mode_with(Mode::Always, handler_));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "completion-notification-macos-settings");
  EXPECT_EQ(raw(std::string(kModeKey)), std::nullopt);
  EXPECT_EQ(raw(std::string(kLegacyEnabledKey)), "true");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quenlo::features::medianotifications
