// The initialisation task in process, with an in-memory keyring: which steps
// report what, and which files each outcome leaves.
#include "lib/initialise.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "features/analytics/analytics_support.hpp"
#include "corvane/config/config.hpp"
#include "corvane/config_change/mediator.hpp"
#include "features/analytics/tracker.hpp"
#include "corvane/js/runtime.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/ext/sql/database.hpp"
#include "features/l10n/localiser.hpp"
#include "features/usersettings/prevent_app_sleep.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/storage.hpp"
#include "lib/databases.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "support/ipc_client.hpp"
#include "support/main_thread_loop.hpp"

namespace quenlo::lib {
namespace {

namespace fs = std::filesystem;
using features::analytics::events::Event;
using features::analytics::events::NonFatalError;

class InitTask : public features::analytics::test::AnalyticsFixture {
 protected:
  InitTask() {
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  }

  // Registers what the task looks up, as the setup hook does.
  void register_states() {
    service::sql::encryption_key::DatabaseEncryptionKey passphrase;
    app_.manage(std::make_shared<service::sql::encryption_key::DatabaseEncryptionKey>(passphrase));
    auto storage = std::make_shared<service::secure_storage::SecureStorage>(keyring);
    app_.manage(storage);
    auto report = [this](std::string_view id, const Error& e) { app_.report_error(id, e); };
    auto kv = std::make_shared<service::kv_store::KvDatabase>(
        kv_database("stores", "info", {passphrase, storage, report}).value());
    app_.manage(kv);
    app_.manage(std::make_shared<features::ext::sql::Database>(
        features::ext::sql::Database::create("extensions", "info", {passphrase, storage, report}).value()));
    const auto config = corvane::config::load().value();
    app_.manage(std::make_shared<const corvane::config::models::QuenloConfig>(config));
    user_settings = std::make_shared<features::usersettings::storage::Storage>(
        features::usersettings::storage::Storage::create(app_, *kv, config).value());
    app_.manage(user_settings);
    namespace us = features::usersettings;
    app_.manage(std::make_shared<us::toggle_main_window_always_on_top_shortcut::RuntimeState>());
    app_.manage(std::make_shared<us::show_popover_shortcut::RuntimeState>());
    app_.manage(std::make_shared<us::show_main_window_shortcut::RuntimeState>());
    // An empty queue: nothing to keep the machine awake for.
    app_.manage(std::make_shared<us::prevent_app_sleep::QueueActivity>(us::prevent_app_sleep::QueueActivity{
        .current = [] { return Result<us::prevent_app_sleep::ProcessingActivity>(us::prevent_app_sleep::ProcessingActivity::Idle); },
        .parse = [](std::string_view) { return Result<std::optional<us::prevent_app_sleep::ProcessingActivity>>(std::nullopt); }}));
    app_.manage(us::service::Service::create(app_));
    // A bootstrapper whose critical stage has no features: its run only
    // passes through its statuses.
    bootstrapper = std::make_shared<features::bootstrap::Bootrstrapper>(
        app_, features::bootstrap::storage::Storage::create(*kv, config.store.bootstrapper_table_name).value(),
        [](shell::App&) { return features::bootstrap::delegate_critical::Delegates(); });
    app_.manage(bootstrapper);
    app_.manage(std::make_shared<corvane::config_change::Mediator>(app_));
    // This app makes no windows: its user wants none at start, and the
    // window work goes to a main thread of the test's own. With a locked
    // keyring there is neither, and the two window steps report that they
    // could not hand their work over.
    fs::create_directories(databases());
    auto stored = [this]() -> runtime::Task<Result<void>> {
      CO_TRY_VOID(co_await user_settings->init_table());
      co_return co_await user_settings->set(us::settings::show_main_window_on_startup_enabled, false);
    };
    if (Result<void> wrote = block_on(stored()); wrote)
      main_thread.emplace();
    else
      ignore_error(wrote, "a locked keyring: the start has no main thread either");
  }

  // The ids the task reported, in order.
  std::vector<std::string> run_and_collect() {
    block_on(initialise(app_));
    // The bootstrap run it started ends before anything it uses goes away.
    const auto deadline = std::chrono::steady_clock::now() + features::analytics::test::kHangGuard;
    while (bootstrapper && bootstrapper->run_active() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_FALSE(bootstrapper && bootstrapper->run_active());
    // Captures run in order on the one worker: the marker comes last.
    features::analytics::tracker::track(app_, Event::non_fatal_error("marker", Error::msg("end")));
    std::vector<std::string> ids;
    for (std::size_t n = 1; ids.empty() || ids.back() != "marker"; n = ids.size() + 1) {
      ids.clear();
      for (const auto& event : client_->wait_for(n))
        if (const auto* e = event.get_if<NonFatalError>()) ids.push_back(e->message);
      if (ids.size() < n) break;  // the hang guard gave up
    }
    if (!ids.empty() && ids.back() == "marker") ids.pop_back();
    return ids;
  }

  test_support::TempDir home;
  // Where the task hands its window work.
  std::optional<test_support::MainThread> main_thread;
  std::shared_ptr<platform::MemorySecretStore> keyring = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<features::usersettings::storage::Storage> user_settings;
  std::shared_ptr<features::bootstrap::Bootrstrapper> bootstrapper;
  fs::path databases() const { return home.path() / "data" / "com.quenlo" / "databases_sqlite"; }
};

TEST_F(InitTask, OpensBothDatabasesAndMakesTheDirectoriesWithoutReports) {
  register_states();
  EXPECT_EQ(run_and_collect(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(databases() / "stores.db"));
  EXPECT_TRUE(fs::exists(databases() / "extensions.db"));
  // The settings table is there: the one getter that fails on a missing table reads.
  EXPECT_TRUE(block_on(user_settings->get_js_settings()));
  EXPECT_TRUE(fs::is_directory(home.path() / "cache" / "com.quenlo" / "macos-temporary-items-screencaptureui"));
}

TEST_F(InitTask, ALockedKeyringIsReportedByEachDatabaseStepAndNoFileIsCreated) {
  keyring->set_locked(true);
  register_states();
  EXPECT_EQ(run_and_collect(), (std::vector<std::string>{"init-app-failed-database-encryption-key-init",
                                                         "init-app-failed-kv-database-init",
                                                         "init-app-failed-user-settings-storage-init",
                                                         "init-app-failed-app-main-window-setup",
                                                         "bootstrapper-initialise-error",
                                                         "init-app-failed-app-other-windows-setup",
                                                         "init-app-failed-database-init"}));
  EXPECT_TRUE(fs::is_directory(databases()));
  EXPECT_TRUE(fs::is_empty(databases()));
  EXPECT_TRUE(fs::is_directory(home.path() / "cache" / "com.quenlo" / "macos-temporary-items-screencaptureui"));
}

TEST_F(InitTask, EveryReportIsAlsoOneLineOnStandardError) {
  keyring->set_locked(true);
  register_states();
  ::testing::internal::CaptureStderr();
  const auto ids = run_and_collect();
  const std::string written = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = written.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(written.substr(at, nl - at));
  ASSERT_EQ(lines.size(), ids.size()) << written;
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(lines[i].starts_with("ERROR " + ids[i] + ": ")) << lines[i];
  EXPECT_EQ(lines[1],
            "ERROR init-app-failed-kv-database-init: kv-store-sqlite-encryption-key: "
            "database-encryption-key-get-secure-storage: secure-storage-macos-get-generic-password: "
            "security-secitem-copy-matching code=-25308 message=the secret is in a locked collection");
}

TEST_F(InitTask, WhatAKilledRunLeftInTheIntermediateDirectoryIsGoneButNotWhatALinkThereLeadsTo) {
  const fs::path intermediate = home.path() / "cache" / "com.quenlo" / "intermediate-output";
  fs::create_directories(intermediate / "job-1.0" / "nested");
  std::ofstream(intermediate / "job-1.0" / ".quenlo-tmp-job-1.0.clip.mp4") << "half written";
  std::ofstream(intermediate / "job-1.0" / "nested" / "part") << "x";
  std::ofstream(intermediate / "stray") << "x";
  const fs::path users = home.path() / "user-folder";
  fs::create_directories(users);
  std::ofstream(users / "clip.mp4") << "the user's";
  fs::create_directory_symlink(users, intermediate / "job-2.0");
  register_states();
  EXPECT_EQ(run_and_collect(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(intermediate));
  EXPECT_TRUE(fs::is_empty(intermediate));
  std::ifstream kept(users / "clip.mp4");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's");
}

TEST_F(InitTask, AnUncreatableCacheDirectoryIsReportedAndTheNextStepsStillRun) {
  // A file where the cache directory should be.
  fs::create_directories(home.path() / "cache");
  std::ofstream(home.path() / "cache" / "com.quenlo") << "in the way";
  register_states();
  EXPECT_EQ(run_and_collect(), std::vector<std::string>{"init-app-failed-screenshots-directory-setup"});
  EXPECT_TRUE(fs::exists(databases() / "extensions.db"));
}

TEST_F(InitTask, WithoutItsEmbeddedTextsTheLocaliserStepReportsEachFallbackThenFails) {
  // The test program has no resource directory beside it: neither embedded
  // file can be read, the web UI's failure is reported and the step goes on
  // to a refresh that has no snapshot to build on.
  register_states();
  auto kv = app_.state().get<service::kv_store::KvDatabase>();
  app_.manage(std::make_shared<features::l10n::Localiser>(features::l10n::Localiser::create(app_, *kv, "l10n").value()));
  EXPECT_EQ(run_and_collect(), (std::vector<std::string>{"l10n-embedded-fallback-load-error",
                                                         "l10n-embedded-fallback-webui-load-error",
                                                         "init-app-failed-localiser-initialisation"}));
  // The table was made before the embedded texts were looked for.
  EXPECT_TRUE(block_on(app_.state().get<features::l10n::Localiser>()->table().has("translations_combined_core")));
}

}  // namespace
}  // namespace quenlo::lib
