// The localiser's start-up pieces inside one process: the background task
// with unreachable hosts, and the bootstrap asked for before any start-up.
#include "features/l10n/locale/locale.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane/config/config.hpp"
#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "features/analytics/analytics_support.hpp"
#include "features/l10n/commands/commands.hpp"
#include "features/usersettings/storage.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/http/support/servers.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::features::l10n {
namespace {

namespace change = corvane::config_change;
using analytics::test::errors_of;

// Builds a whole localiser set-up inside one app: config, user settings, change mediator and
// localiser are handed to app_ in the constructor, so each test only has to start the task or
// command it checks.
class LocaleTest : public analytics::test::AnalyticsFixture {
 protected:
  // The data directory is redirected before the config is loaded, so that whatever resolves it
  // from here on lands in the temporary directory and not in the home of the person running the
  // tests.
  LocaleTest() {
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    auto config = corvane::config::load().value();
    // Both remote sources get the same port, on which no server is started, but different paths,
    // so the two failures can be told apart by their URL.
    const std::string unused = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
    config.l10n.remote_translations_combined_core_url = unused + "/l10n/core/v1.json";
    config.l10n.remote_translations_combined_react_url = unused + "/l10n/react/v1.json";
    app_.manage(std::make_shared<const corvane::config::models::QuenloConfig>(config));
    app_.manage(std::make_shared<usersettings::storage::Storage>(
        usersettings::storage::Storage::create(app_, db, config).value()));
    app_.manage(std::make_shared<change::Mediator>(app_));
    // The test and the app share one instance: what a test puts into localiser is what code asking
    // app_ for it finds.
    localiser = std::make_shared<Localiser>(Localiser::create(app_, db, "l10n").value());
    app_.manage(localiser);
    // EXPECT is needed here, because a failing ASSERT returns from its function and a constructor
    // cannot do that.
    EXPECT_TRUE(block_on(localiser->table().init_table()));
    EXPECT_TRUE(block_on(usersettings::storage::Storage::managed(app_)->init_table()));
  }

  test_support::TempDir home;
  // Declared after home, because the path is built from it; members are destroyed in reverse, so
  // the database goes before its directory does.
  service::kv_store::KvDatabase db{(home.path() / "stores.db").string(), false,
                                   {service::sql::encryption_key::DatabaseEncryptionKey(),
                                    std::make_shared<service::secure_storage::SecureStorage>(
                                        std::make_shared<platform::MemorySecretStore>()),
                                    {}}};
  std::shared_ptr<Localiser> localiser;
};

// With both hosts out of reach the task still runs to its end: one error per side, then both
// change announcements.
TEST_F(LocaleTest, OfflineBackgroundTaskReportsBothSidesThenAnnouncesTranslationsThenLocale) {
  ASSERT_TRUE(localiser->replace_frontend_snapshot(FrontendSnapshot{"en", {"en"}, "loading = Loading\n", {}}));
  // The subscription has to exist before the task runs, since the two recv calls below wait for
  // announcements made by it.
  auto kinds = change::subscribe_channel(*change::Mediator::managed(app_));
  block_on(initialise(app_));
  EXPECT_EQ(block_on(kinds.recv()), change::ChangeKind::LocalisationChanged);
  EXPECT_EQ(block_on(kinds.recv()), change::ChangeKind::LocaleChanged);

  const auto tracked = tracked_so_far();
  const auto core = errors_of(tracked, "l10n-initialise-remote-core-translations-error");
  const auto webui = errors_of(tracked, "l10n-initialise-remote-webui-translations-error");
  ASSERT_EQ(core.size(), 1u);
  ASSERT_EQ(webui.size(), 1u);
  const auto& config = *app_.state().get<const corvane::config::models::QuenloConfig>();
  // The whole payload is compared, so a further key beside remote_url would fail the test.
  EXPECT_EQ(*core[0].payload, nlohmann::json({{"remote_url", config.l10n.remote_translations_combined_core_url}}));
  EXPECT_EQ(*webui[0].payload, nlohmann::json({{"remote_url", config.l10n.remote_translations_combined_react_url}}));
  // The state still answers with the locale of the snapshot put in at the start.
  EXPECT_EQ(block_on(get_state(localiser)), (StateChangedEvent{"en", {"en"}}));
}

TEST_F(LocaleTest, BootstrapBeforeTheStartUpRebuildsTheSnapshot) {
  // The result holds an empty optional: reading works, but no snapshot has been stored yet.
  ASSERT_FALSE(localiser->frontend_snapshot().value());
  auto answer = block_on(commands::get_frontend_bootstrap(localiser, app_));
  ASSERT_TRUE(answer) << answer.error().render();
  const std::string embedded =
      test_support::read_file(std::filesystem::path(QUENLO_SOURCE_DIR) / "resources/translations/webui/en.ftl");
  // The comparison is made on serialised text with an ordered object, so key order counts, and
  // activeFtl must appear as null rather than be left out.
  EXPECT_EQ(codec::to_json_text(*answer), nlohmann::ordered_json({{"locale", "en"},
                                                                 {"availableLocales", {"en"}},
                                                                 {"fallbackLocale", "en"},
                                                                 {"fallbackFtl", embedded},
                                                                 {"activeFtl", nullptr}})
                                              .dump());
  // Kept for the next calls.
  EXPECT_TRUE(localiser->frontend_snapshot().value());
}

}  // namespace
}  // namespace quenlo::features::l10n
