// Window titles on the headless shell: the title of each label, a refresh
// of the open windows, and the refresh after a configuration change.
#include "features/windowtitles/windowtitles.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/config/config.hpp"
#include "features/l10n/localiser.hpp"
#include "features/l10n/text_bundle.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"
#include "support/eventually.hpp"
#include "support/running_shell.hpp"

namespace quenlo::features::windowtitles {
namespace {

using Texts = l10n::test::TextMap;
using l10n::test::TextBundle;

// This is the text for every window label, plus the short app name. That last one is what a label
// with no message of its own gets: title_for_window of "about" is expected to be "Q".
const Texts kEnglish{{"app_window_title_main", "Quenlo"},
                     {"app_window_title_settings", "Settings"},
                     {"app_window_title_debug_traces", "Debug traces"},
                     {"app_window_title_media_preview", "Preview"},
                     {"app_window_title_popover", "Quenlo popover"},
                     {"common_app_name_short", "Q"}};
// Only the three windows that the locale test opens have German text, and each differs from its
// English one, so a title left over from the fallback bundle would show.
const Texts kGerman{{"app_window_title_main", "Quenlo DE"},
                    {"app_window_title_settings", "Einstellungen"},
                    {"app_window_title_debug_traces", "Ablaufprotokolle"}};

// Who heard which title, in order.
struct Heard {
  // This is the event's target, or an empty string when the event names none, so an untargeted
  // title event would fail the comparisons instead of passing unnoticed.
  std::string window;
  std::string title;
  bool operator==(const Heard&) const = default;
};

// The tests drive the title functions through the app and read back two records, the reports and
// the title events. Both are filled by callbacks that capture this fixture, so the records and
// their mutex have to outlive the shell.
class WindowTitles : public ::testing::Test {
 protected:
  WindowTitles() {
    app().manage(std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value()));
    // The app gets a copy of the localiser while the tests go on changing the member. They work
    // only because a copy shares its bundles and its active switch with the original.
    app().manage(std::make_shared<l10n::Localiser>(localiser_));
    EXPECT_TRUE(localiser_.replace_locked_value(l10n::BundleSlot::Fallback, std::make_shared<TextBundle>(kEnglish)));
    app().set_report_sink([this](std::string_view id, const Error&, const nlohmann::json*) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(id);
    });
    // The payload is the title itself as a JSON string; get throws if the event carries anything
    // else.
    app().listen(std::string(kTitleChangedEvent), [this](const shell::Event& event) {
      std::lock_guard lock(mutex_);
      heard_.push_back({std::string(event.target.value_or("")), event.payload.get<std::string>()});
    });
  }

  shell::headless::HeadlessApp& app() { return shell_.app(); }
  // A failed creation ends this helper at that label but not the calling test, which goes on to
  // its own checks.
  void open(std::initializer_list<const char*> labels) {
    for (const char* label : labels) ASSERT_TRUE(app().create_window({.label = label}));
  }
  std::string title(const char* label) { return app().get_window(label)->state().title; }
  // The flush comes before the lock because the listener takes the same mutex, and a std::mutex
  // cannot be taken twice. Flushing with it held could wait forever on a listener that waits for
  // the lock.
  std::vector<Heard> heard() {
    app().flush_listeners();
    std::lock_guard lock(mutex_);
    return heard_;
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // Before the app, which may speak until it is gone.
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<Heard> heard_;
  test_support::RunningShell shell_;
  // The localiser cannot be created without a store. This one keeps its secrets in memory and is
  // declared before the localiser that is built on it.
  service::kv_store::KvDatabase db_{"/nonexistent/stores.db", false,
                                    {service::sql::encryption_key::DatabaseEncryptionKey(),
                                     std::make_shared<service::secure_storage::SecureStorage>(
                                         std::make_shared<platform::MemorySecretStore>()),
                                     {}}};
  // The initialiser uses both the app and the store, so this member has to stay below them. If
  // creation fails, value() throws and the test fails before its body starts.
  l10n::Localiser localiser_ = l10n::Localiser::create(app(), db_, "l10n").value();
};

TEST_F(WindowTitles, EachLabelHasItsMessageAndAnUnknownOneIsReportedEachTime) {
  for (const auto& [label, title] : std::map<std::string, std::string>{{"main", "Quenlo"},
                                                                       {"settings", "Settings"},
                                                                       {"debug_traces", "Debug traces"},
                                                                       {"media_preview", "Preview"},
                                                                       {"popover", "Quenlo popover"}})
    EXPECT_EQ(title_for_window(app(), label), title) << label;
  // The five known labels have left no report, so both reports expected below come from "about".
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(title_for_window(app(), "about"), "Q");
  // The second, identical question shows that a report is not held back because the same label was
  // reported before.
  EXPECT_EQ(title_for_window(app(), "about"), "Q");
  EXPECT_EQ(reports(), (std::vector<std::string>{"window-title-unknown-window-id", "window-title-unknown-window-id"}));
}

TEST_F(WindowTitles, ARefreshTitlesExactlyTheOpenWindowsMainFirst) {
  // The windows are opened in the reverse of the expected order, so main coming first below cannot
  // be a result of creation order.
  open({"settings", "main"});
  ASSERT_TRUE(refresh_window_titles(app()));
  EXPECT_EQ(title("main"), "Quenlo");
  EXPECT_EQ(title("settings"), "Settings");
  // The whole list is compared: one event for each open window, and none for the three known
  // labels that have no window here.
  EXPECT_EQ(heard(), (std::vector<Heard>{{"main", "Quenlo"}, {"settings", "Settings"}}));
  EXPECT_TRUE(reports().empty());
}

TEST_F(WindowTitles, ALocaleChangeRetitlesEveryOpenWindowOnce) {
  open({"main", "settings", "debug_traces"});
  auto mediator = std::make_shared<corvane::config_change::Mediator>(app());
  // The subscription is made while the argument is evaluated, before the task is spawned and well
  // before the notification, so the change cannot be missed.
  app().spawn(refresh_titles_on_config_change(app(), corvane::config_change::subscribe_channel(*mediator)));
  shell_.run([&] {
    // The new bundle and the switch to it come before the notification. A refresh that ran earlier
    // would still read the English titles.
    ASSERT_TRUE(localiser_.replace_locked_value(l10n::BundleSlot::Active, std::make_shared<TextBundle>(kGerman)));
    localiser_.set_use_active(true);
    corvane::config_change::notify(*mediator, corvane::config_change::ChangeKind::LocaleChanged);
    EXPECT_TRUE(test_support::eventually([&] { return heard().size() >= 3; }, std::chrono::seconds(60)));
    // What the refresh handed to the main thread has run.
    ASSERT_TRUE(runtime::run_on_main_thread_blocking([] {}));
  });
  // Exactly three entries means one refresh: a second would have added three more.
  EXPECT_EQ(heard(), (std::vector<Heard>{{"main", "Quenlo DE"}, {"settings", "Einstellungen"},
                                         {"debug_traces", "Ablaufprotokolle"}}));
  EXPECT_EQ(title("main"), "Quenlo DE");
  EXPECT_EQ(title("debug_traces"), "Ablaufprotokolle");
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace quenlo::features::windowtitles
