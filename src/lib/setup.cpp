#include "lib/setup.hpp"

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "corvane/init/application.hpp"
#include "corvane/init/main_window_status.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/analytics/tracker.hpp"
#include "features/ext/sql/database.hpp"
#include "features/frontend_events/state.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/l10n/localiser.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mediapresets/storage_options.hpp"
#include "features/predefinedpresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/shareddata/writer.hpp"
#include "platform/libsecret_store.hpp"
#include "runtime/runtime.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"

namespace quenlo::lib {
namespace {

using features::analytics::events::Event;

void report(shell::App& app, std::string_view id, const Error& error) {
  features::analytics::tracker::track(app, Event::non_fatal_error(std::string(id), error));
}

// Creates each managed value and registers it, in this order. A step that
// fails ends the phase: nothing after it is created or registered. Nothing
// here opens a database, creates a window or touches the network.
Result<void> service_locator(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config) {
  const auto& cfg = *config;
  // 1-2
  app.manage(config);
  app.manage(std::make_shared<features::frontend_events::State>());
  // 3-4
  service::sql::encryption_key::DatabaseEncryptionKey passphrase;
  app.manage(std::make_shared<service::sql::encryption_key::DatabaseEncryptionKey>(passphrase));
  auto secure_storage = std::make_shared<service::secure_storage::SecureStorage>(platform::make_libsecret_store());
  app.manage(secure_storage);
  auto report_error = [&app](std::string_view id, const Error& e) { report(app, id, e); };
  // 5
  auto kv = TRY(service::kv_store::KvDatabase::create(
      cfg.database.stores_file_name, cfg.logging.level,
      {.passphrase = passphrase, .secure_storage = secure_storage, .report_error = report_error}));
  auto kv_database = std::make_shared<service::kv_store::KvDatabase>(std::move(kv));
  app.manage(kv_database);
  // 6
  auto ext = TRY(features::ext::sql::Database::create(
      cfg.database.extensions_file_name, cfg.logging.level,
      {.passphrase = passphrase, .secure_storage = secure_storage, .report_error = report_error}));
  app.manage(std::make_shared<features::ext::sql::Database>(std::move(ext)));
  // 7
  auto mediator = std::make_shared<corvane::config_change::Mediator>(app);
  app.manage(mediator);
  // 8
  auto manifest_store = TRY(features::remote_config_manifest::storage::Storage::create(
      app, *kv_database, cfg.store.remote_config_manifest_table_name, *mediator));
  app.manage(std::make_shared<features::remote_config_manifest::storage::Storage>(manifest_store));
  // 14
  features::predefinedpresets::storage::Storage predefined(manifest_store);
  app.manage(std::make_shared<features::predefinedpresets::storage::Storage>(predefined));
  // 15
  auto shared_data_writer = TRY(features::shareddata::Writer::create(app));
  app.manage(shared_data_writer);
  // 16
  auto media_presets = TRY(features::mediapresets::storage::Storage::create(
      app, *kv_database, cfg.store.media_presets_table_name, cfg.media_presets.output_file_custom_name_default_pattern,
      predefined, shared_data_writer, manifest_store));
  app.manage(std::make_shared<features::mediapresets::storage::Storage>(std::move(media_presets)));
  // 17
  app.manage(std::make_shared<features::mediapresets::storage_options::Storage>(manifest_store));
  // 24
  app.manage(std::make_shared<corvane::init::MainWindowStatusCell>());
  // 27
  auto localiser = TRY(features::l10n::Localiser::create(app, *kv_database, cfg.store.l10n_table_name));
  app.manage(std::make_shared<features::l10n::Localiser>(std::move(localiser)));
  // 28
  app.manage(std::make_shared<features::fsproxy::RuntimeState>(features::fsproxy::RuntimeState::generate()));
  return {};
}

}  // namespace

Result<void> setup(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config) {
  features::analytics::record_startup_checkpoint("app-setup-before-service-locator");
  if (auto located = service_locator(app, std::move(config)); !located) {
    report(app, "init-app-error-service-locator", located.error());
    return located;
  }
  features::analytics::record_startup_checkpoint("app-setup-after-service-locator");
  // The last task: it may look up every state registered above.
  runtime::spawn(corvane::init::application::initialise(app));
  return {};
}

}  // namespace quenlo::lib
