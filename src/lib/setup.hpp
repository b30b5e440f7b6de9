#pragma once
// The setup hook: runs once on the main thread when the event loop is ready,
// builds the long-lived stores and handlers and registers them as managed
// state, in one fixed order.
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "platform/chosen_secret_store.hpp"
#include "service/kv_store/kv_database.hpp"

namespace quenlo::shell {
class App;
}
namespace quenlo::corvane::config::models {
struct QuenloConfig;
}

namespace quenlo::corvane::init {
class MainWindowStatusCell;
}
namespace quenlo::features::analytics::storage {
class Storage;
}
namespace quenlo::features::analytics::client {
class Client;
class RedactedSecrets;
}
namespace quenlo::features::usersettings::storage {
class Storage;
}
namespace quenlo::features::remote_config_manifest::storage {
class Storage;
}

namespace quenlo::lib {

// What the command line chose.
struct SetupOptions {
  platform::PasswordStore password_store = platform::PasswordStore::secret_service;
};

// A failure of the registrations is reported as "init-app-error-service-locator"
// and returned; the shell then stops the application.
Result<void> setup(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                   const SetupOptions& options = {});

// The secret store that keeps the databases' passphrase, as chosen; the
// basic store guards the databases that the app manages by then.
std::shared_ptr<platform::SecretStore> secret_store(const shell::App& app, platform::PasswordStore chosen);

// The analytics client: the configured service, the application's version,
// every POST with a 10 s connect and a 30 s total limit.
std::shared_ptr<features::analytics::client::Client> analytics_client(
    const corvane::config::models::QuenloConfig& cfg, std::string version,
    std::shared_ptr<const features::analytics::storage::Storage> storage,
    std::shared_ptr<const corvane::init::MainWindowStatusCell> window_status,
    std::shared_ptr<const features::analytics::client::RedactedSecrets> secrets,
    std::shared_ptr<const features::usersettings::storage::Storage> user_settings,
    std::shared_ptr<const features::remote_config_manifest::storage::Storage> manifest);

// The key-value database as the setup hook makes it: the file
// "databases_sqlite/<stores_file_name>.db" under the local data directory,
// statement logging only when the level is exactly "trace". Nothing is opened.
Result<service::kv_store::KvDatabase> kv_database(std::string_view stores_file_name, std::string_view logging_level,
                                                  service::kv_store::KvDatabase::Dependencies deps);

}  // namespace quenlo::lib
