// The pieces of the setup hook that stand alone, and where a failing step
// stops it.
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/config/config.hpp"
#include "corvane/config_change/mediator.hpp"
#include "corvane/init/main_window_status.hpp"
#include "features/about/storage.hpp"
#include "features/analytics/client/client.hpp"
#include "features/analytics/storage/storage.hpp"
#include "features/bootstrap/storage.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mediapresets/storage_options.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/shareddata/writer.hpp"
#include "features/usersettings/storage.hpp"
#include "lib/databases.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/runtime.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "support/ipc_client.hpp"
#include "support/test_app.hpp"

namespace quenlo::lib {
namespace {

// Checks two things: that building the key-value database only works out its path and its logging
// flag, and that the setup hook ends at the first installer that fails. The hook test breaks one
// table name at a time in a copy of the loaded configuration, runs the hook on a fresh app and
// reads the app's state to see how far it came. Both tests point the XDG variables at a temporary
// directory first, since the paths are resolved from them.
TEST(SetupKvDatabase, ResolvesUnderTheLocalDataDirectory) {
  test_support::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto storage = std::make_shared<service::secure_storage::SecureStorage>(
      std::make_shared<platform::MemorySecretStore>());
  // The first argument becomes the file name, so d4c5 ends up as
  // com.quenlo/databases_sqlite/d4c5.db. The second is a log level: of the two tried here, trace
  // turns statement logging on and debug does not.
  auto db = kv_database("d4c5", "trace", {service::sql::encryption_key::DatabaseEncryptionKey(), storage, {}});
  ASSERT_TRUE(db) << db.error().render();
  EXPECT_EQ(db->path(), (dir.path() / "com.quenlo/databases_sqlite/d4c5.db").string());
  EXPECT_TRUE(db->statement_logging());
  EXPECT_FALSE(kv_database("d4c5", "debug", {service::sql::encryption_key::DatabaseEncryptionKey(), storage, {}})
                   ->statement_logging());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.quenlo"));  // nothing is opened
}

// A type that was not registered gives a null pointer, so absence is an answer here and not a
// failure. Each instance is a plain function, whose address fits the pointers in StopCase.
template <class T>
bool registered(const shell::App& app) {
  return app.state().try_get<T>() != nullptr;
}

using Store = corvane::config::models::StoreConfigRaw;

// A store whose table name breaks the rule, the context its failure gets,
// the state the step before it registered and the one it would have.
struct StopCase {
  const char* name;
  // A pointer to member, so that one loop can break a different field of the store configuration
  // in each case.
  std::string Store::*table;
  const char* context;
  bool (*before)(const shell::App&);
  bool (*own)(const shell::App&);
};

// The installers run in their order and the first failure ends the hook:
// what came before stays registered, nothing from the failing step on is.
TEST(SetupHook, AStoreThatCannotBeMadeStopsTheHookAtItsStep) {
  namespace f = features;
  const StopCase cases[] = {
      {"manifest, after the mediator", &Store::remote_config_manifest_table_name, "remote-config-manifest-store-init",
       &registered<corvane::config_change::Mediator>, &registered<f::remote_config_manifest::storage::Storage>},
      {"user settings, after about", &Store::user_settings_table_name, "store-init-user-settings",
       &registered<f::about::storage::Storage>, &registered<f::usersettings::storage::Storage>},
      {"media presets, after the shared-data writer", &Store::media_presets_table_name, "media-presets-store-init",
       &registered<f::shareddata::Writer>, &registered<f::mediapresets::storage::Storage>},
      {"extensions, after the scripts", &Store::extensions_table_name, "store-init-cli-extensions-error",
       &registered<f::ext::storage_js::Storage>, &registered<f::ext::storage::Storage>},
      {"bootstrap, after analytics", &Store::bootstrapper_table_name, "bootstrapper-store-init",
       &registered<f::analytics::storage::Storage>, &registered<f::bootstrap::storage::Storage>},
  };
  test_support::TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  const auto loaded = corvane::config::load().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime is made current before the app exists. The inner block destroys the app while
    // that runtime is still current, and the pointer is cleared before the runtime itself goes.
    runtime::Runtime rt{1};
    runtime::Runtime::set_current(&rt);
    {
      test_support::TestApp app;
      // A fresh copy for each case: a broken name carried over would stop the next run at the
      // earlier store.
      auto config = std::make_shared<corvane::config::models::QuenloConfig>(loaded);
      // Member access binds tighter than .* does, so this sets the field that c.table points to
      // inside config->store.
      config->store.*c.table = "Bad-Name";
      ::testing::internal::CaptureStderr();
      auto done = setup(app, config, {.password_store = platform::PasswordStore::basic});
      // The capture ends before the first assertion, because a failing ASSERT_FALSE returns from
      // the test and would leave it open.
      const std::string written = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(done);
      // The outermost context comes first: the step's own text wraps the error of the name check.
      EXPECT_EQ(done.error().chain(), (std::vector<std::string>{c.context, "kv-store-invalid-table-name Bad-Name"}));
      EXPECT_NE(written.find(std::string("ERROR init-app-error-service-locator: ") + c.context), std::string::npos)
          << written;
      EXPECT_TRUE(c.before(app));
      EXPECT_FALSE(c.own(app));
      // Nothing later either: the main-window status and the analytics
      // client come after every store.
      EXPECT_FALSE(registered<corvane::init::MainWindowStatusCell>(app));
      EXPECT_FALSE(registered<f::analytics::client::Client>(app));
    }
    runtime::Runtime::set_current(nullptr);
  }
  // The cases share one home, so one check after the loop covers them: even the stores that were
  // registered before the stop did not open their database.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "com.quenlo" / "databases_sqlite"));  // nothing opened
}

}  // namespace
}  // namespace quenlo::lib
