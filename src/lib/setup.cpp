#include "lib/setup.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "corvane/init/main_window_status.hpp"
#include "corvane/path.hpp"
#include "features/about/storage.hpp"
#include "features/analytics/cases/media_presets.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/analytics/identify.hpp"
#include "features/analytics/posthog_client.hpp"
#include "features/analytics/store/storage.hpp"
#include "features/analytics/tracker.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/deps/downloader.hpp"
#include "features/deps/metadata_storage.hpp"
#include "features/deps/provider.hpp"
#include "features/deps/storage.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/ffmpegremote/executor.hpp"
#include "features/filemeta/filemeta.hpp"
#include "features/frontend_events/state.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/fsproxy/serve/proxy.hpp"
#include "features/l10n/localiser.hpp"
#include "features/mcp/transport.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mediathumbs/provider.hpp"
#include "features/mediapresets/storage_options.hpp"
#include "features/watchdirectories/storage.hpp"
#include "features/ext/engine/state.hpp"
#include "features/mf/handler.hpp"
#include "features/watchdirectories/handler.hpp"
#include "features/watchdirectories/media_files.hpp"
#include "features/windowevents/windowevents.hpp"
#include "features/mf/start.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/predefinedpresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/shareddata/writer.hpp"
#include "features/usersettings/media_activity/media_activity.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/shortcut_states.hpp"
#include "features/usersettings/storage.hpp"
#include "features/webserver/manager.hpp"
#include "features/mf/httpapi/routes.hpp"
#include "lib/initialise.hpp"
#include "lib/start_report.hpp"
#include "platform/basic_secret_store.hpp"
#include "runtime/runtime.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"
#include "shell/context/context.hpp"
#include "utils/log.hpp"

namespace quenlo::lib {
namespace {

// Creates each managed value and registers it, in this order. A step that
// fails ends the phase: nothing after it is created or registered. Nothing
// here opens a database, creates a window or touches the network.
Result<void> service_locator(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                             const SetupOptions& options) {
  const auto& cfg = *config;
  app.manage(config);
  app.manage(std::make_shared<features::frontend_events::State>());
  service::sql::encryption_key::DatabaseEncryptionKey passphrase;
  app.manage(std::make_shared<service::sql::encryption_key::DatabaseEncryptionKey>(passphrase));
  auto secure_storage =
      std::make_shared<service::secure_storage::SecureStorage>(secret_store(app, options.password_store));
  app.manage(secure_storage);
  auto report_error = [&app](std::string_view id, const Error& e) { app.report_error(id, e); };
  auto kv = TRY(kv_database(
      cfg.database.stores_file_name, cfg.logging.level,
      {.passphrase = passphrase, .secure_storage = secure_storage, .report_error = report_error}));
  auto kv_db = std::make_shared<service::kv_store::KvDatabase>(std::move(kv));
  // Callers that come before the initialisation task made a table wait for it.
  kv_db->hold_tables_until_created();
  app.manage(kv_db);
  auto ext = TRY(features::ext::sql::Database::create(
      cfg.database.extensions_file_name, cfg.logging.level,
      {.passphrase = passphrase, .secure_storage = secure_storage, .report_error = report_error}));
  auto ext_db = std::make_shared<features::ext::sql::Database>(std::move(ext));
  ext_db->expect_initialisation();
  app.manage(ext_db);
  auto mediator = std::make_shared<corvane::config_change::Mediator>(app);
  app.manage(mediator);
  auto manifest_store = TRY(features::remote_config_manifest::storage::Storage::create(
      app, *kv_db, cfg.store.remote_config_manifest_table_name, *mediator));
  app.manage(std::make_shared<features::remote_config_manifest::storage::Storage>(manifest_store));
  app.manage(std::make_shared<features::about::storage::Storage>(TRY(features::about::storage::Storage::create(
      app, *kv_db, cfg.store.about_table_name, manifest_store, cfg))));
  auto user_settings = std::make_shared<features::usersettings::storage::Storage>(
      TRY(features::usersettings::storage::Storage::create(app, *kv_db, cfg)));
  app.manage(user_settings);
  features::deps::storage::Storage deps_storage(manifest_store);
  app.manage(std::make_shared<features::deps::storage::Storage>(deps_storage));
  auto deps_metadata =
      TRY(features::deps::metadata_storage::MetadataStorage::create(*kv_db, cfg.store.dependencies_metadata_table_name));
  app.manage(std::make_shared<features::deps::metadata_storage::MetadataStorage>(deps_metadata));
  features::predefinedpresets::storage::Storage predefined(manifest_store);
  app.manage(std::make_shared<features::predefinedpresets::storage::Storage>(predefined));
  auto shared_data_writer = TRY(features::shareddata::Writer::create(app));
  app.manage(shared_data_writer);
  auto media_presets = TRY(features::mediapresets::storage::Storage::create(
      app, *kv_db, cfg.store.media_presets_table_name, cfg.media_presets.output_file_custom_name_default_pattern,
      predefined, shared_data_writer, manifest_store));
  auto media_presets_store = std::make_shared<features::mediapresets::storage::Storage>(std::move(media_presets));
  app.manage(media_presets_store);
  app.manage(std::make_shared<features::mediapresets::storage_options::Storage>(manifest_store));
  app.manage(std::make_shared<features::watchdirectories::storage::Storage>(TRY(
      features::watchdirectories::storage::Storage::create(*kv_db, cfg.store.watch_directories_settings_table_name,
                                                           *media_presets_store))));
  auto publishers = std::make_shared<features::ext::storage_publishers::Storage>(
      TRY(features::ext::storage_publishers::Storage::create(*kv_db, cfg.store.extensions_publishers_table_name)));
  app.manage(publishers);
  auto variables = std::make_shared<features::ext::storage_variables::Storage>(
      TRY(features::ext::storage_variables::Storage::create(*kv_db, cfg.store.extensions_variables_table_name)));
  app.manage(variables);
  auto scripts =
      std::make_shared<features::ext::storage_js::Storage>(features::remote_config_manifest::storage::Storage::managed(app));
  app.manage(scripts);
  auto extensions = TRY(features::ext::storage::Storage::create(
      app, *kv_db, cfg.store.extensions_table_name, cfg.store.extensions_remote_state_table_name,
      {publishers, features::usersettings::storage::Storage::managed(app), variables, scripts}));
  app.manage(std::make_shared<features::ext::storage::Storage>(std::move(extensions)));
  auto analytics_storage = std::make_shared<features::analytics::storage::Storage>(
      TRY(features::analytics::storage::Storage::create(*kv_db, cfg.store.analytics_table_name)));
  app.manage(analytics_storage);
  auto bootstrap_store = TRY(features::bootstrap::storage::Storage::create(*kv_db, cfg.store.bootstrapper_table_name));
  auto window_status = std::make_shared<corvane::init::MainWindowStatusCell>();
  app.manage(window_status);
  auto secrets = std::make_shared<features::analytics::client::RedactedSecrets>();
  app.manage(secrets);
  // The application's version, as the shell reports it.
  const std::string version = shell::context::application_version(app.context());
  auto analytics = analytics_client(cfg, version, analytics_storage, window_status, secrets,
                                    features::usersettings::storage::Storage::managed(app),
                                    features::remote_config_manifest::storage::Storage::managed(app));
  // Task 1: the identification, with its retries.
  if (auto posthog = std::dynamic_pointer_cast<features::analytics::client::PosthogClient>(analytics))
    app.spawn(features::analytics::client::identify_user_with_retry(std::move(posthog), app));
  app.manage<features::analytics::client::Client>(std::move(analytics));
  app.manage(std::make_shared<features::analytics::cases::media_presets::MediaPresetsAnalytics>(
      app, media_presets_store, user_settings,
      std::make_shared<features::remote_config_manifest::storage::Storage>(manifest_store)));
  auto localiser = TRY(features::l10n::Localiser::create(app, *kv_db, cfg.store.l10n_table_name));
  app.manage(std::make_shared<features::l10n::Localiser>(std::move(localiser)));
  auto fsproxy = std::make_shared<features::fsproxy::RuntimeState>(features::fsproxy::RuntimeState::generate());
  secrets->add(fsproxy->secret);
  app.manage(fsproxy);
  // The local server: no server until the initialisation task starts one.
  auto webserver = std::make_shared<features::webserver::manager::Manager>(app, version);
  webserver->add_router(&features::fsproxy::build_router);
  // The automation API's routes, served while the HTTP API is on.
  webserver->add_api_router(features::mf::httpapi::router_builder());
  // The MCP endpoint, mounted while MCP is enabled at a start.
  webserver->add_router(features::mcp::router_builder(version));
  app.manage(webserver);
  // No shortcut is registered until the initialisation task or a setter registers one.
  namespace us = features::usersettings;
  app.manage(std::make_shared<us::toggle_main_window_always_on_top_shortcut::RuntimeState>());
  app.manage(std::make_shared<us::show_popover_shortcut::RuntimeState>());
  app.manage(std::make_shared<us::show_main_window_shortcut::RuntimeState>());
  // What the sleep prevention reads of the media-files queue.
  us::media_activity::install(app);
  // The one settings service of the run.
  app.manage(us::service::Service::create(app));
  app.manage(std::make_shared<features::deps::provider::Provider>(cfg.dependencies, deps_storage, deps_metadata));
  // One busy flag for the bootstrap's stages, its re-checks and the reinstall command.
  app.manage(std::make_shared<features::deps::downloader::Downloader>(
      app, features::deps::provider::Provider::managed(app)));
  // The program's own ffmpeg runs: the dependency's executable, the user's acceleration setting.
  auto ffmpeg = std::make_shared<service::ffmpeg::Ffmpeg>(
      [deps = features::deps::provider::Provider::managed(app)](std::string name) {
        return deps->executable_path(std::move(name));
      },
      [settings = features::usersettings::storage::Storage::managed(app)] {
        return settings->get(features::usersettings::settings::hardware_acceleration);
      });
  app.manage(ffmpeg);
  app.manage(std::make_shared<features::ffmpegremote::Executor>(app, *ffmpeg));
  app.manage(TRY(features::mf::output_file::Provider::create(
      features::mediapresets::storage::Storage::managed(app), features::usersettings::storage::Storage::managed(app),
      cfg.media_presets.output_file_custom_name_default_pattern)));
  // The bootstrapper re-checks the dependencies whenever the manifest's list changes.
  auto bootstrapper = std::make_shared<features::bootstrap::Bootrstrapper>(
      app, bootstrap_store, features::bootstrap::delegate_critical::build_delegates,
      *features::deps::downloader::Downloader::managed(app));
  app.spawn(features::bootstrap::Bootrstrapper::watch_manifest_changes(
      *bootstrapper, corvane::config_change::subscribe_channel(*mediator)));
  app.manage(bootstrapper);
  app.manage(std::make_shared<features::filemeta::Handler>(app, features::usersettings::storage::Storage::managed(app)));
  TRY(features::mf::manage_handler(app));
  // Every file the handler adds asks for its thumbnail.
  features::mediathumbs::install(app);
  // The engine's state, for the debug tools that reach the retained extension instances.
  app.manage(features::mf::Handler::managed_state(app)->engine());
  namespace wd = features::watchdirectories;
  auto watch_directories = wd::Handler::create(
      {.app = &app,
       .media_files = wd::media_files_of(features::mf::Handler::managed_state(app)),
       .settings = wd::storage::Storage::managed(app),
       .user_settings = features::usersettings::storage::Storage::managed(app),
       .manifest = features::remote_config_manifest::storage::Storage::managed(app),
       .watcher = nullptr,
       .between_passes = nullptr});
  // The watched directories' events task lives for the whole run.
  app.spawn(wd::Handler::run_event_task(watch_directories));
  app.manage(watch_directories);
  return {};
}

// The remote filter section; nothing (so the default filter) while no manifest can be read.
runtime::Task<std::optional<features::analytics::client::FilterSection>> analytics_filter_section(
    std::shared_ptr<const features::remote_config_manifest::storage::Storage> manifest) {
  auto filters = co_await manifest->get_client_filters_config();
  if (!filters) co_return std::nullopt;
  co_return features::analytics::client::FilterSection{.disallow_analytics_regex = filters->disallow_analytics_regex};
}

}  // namespace

std::shared_ptr<features::analytics::client::Client> analytics_client(
    const corvane::config::models::QuenloConfig& cfg, std::string version,
    std::shared_ptr<const features::analytics::storage::Storage> storage,
    std::shared_ptr<const corvane::init::MainWindowStatusCell> window_status,
    std::shared_ptr<const features::analytics::client::RedactedSecrets> secrets,
    std::shared_ptr<const features::usersettings::storage::Storage> user_settings,
    std::shared_ptr<const features::remote_config_manifest::storage::Storage> manifest) {
  namespace client = features::analytics::client;
  client::ClientInputs inputs;
  if (user_settings)
    inputs.analytics_enabled = [user_settings = std::move(user_settings)] {
      return user_settings->get(features::usersettings::settings::analytics_enabled);
    };
  if (manifest) inputs.filter_section = [manifest = std::move(manifest)] { return analytics_filter_section(manifest); };
  inputs.storage = std::move(storage);
  inputs.window = std::move(window_status);
  inputs.secrets = [secrets = std::move(secrets)] { return secrets->list(); };
  inputs.http = client::default_http_options();
  return std::make_shared<client::PosthogClient>(
      client::ClientConfig{.api_url = cfg.analytics.posthog_api_url,
                           .api_key = cfg.analytics.posthog_api_key,
                           .library_name = cfg.analytics.posthog_library_name,
                           .version = std::move(version)},
      std::move(inputs));
}

Result<service::kv_store::KvDatabase> kv_database(std::string_view stores_file_name, std::string_view logging_level,
                                                  service::kv_store::KvDatabase::Dependencies deps) {
  const std::string file_name = std::string(stores_file_name) + ".db";
  std::string joined = TRY_CTX(corvane::path::join_string({service::kv_store::kDatabasesDir, file_name}),
                               "kv-database-resolve-join-path");
  std::string path = TRY_CTX(corvane::path::resolve_string(joined, corvane::path::BaseDirectory::AppLocalData),
                             "kv-database-resolve-path");
  return service::kv_store::KvDatabase(std::move(path), logging_level == "trace", std::move(deps));
}

std::shared_ptr<platform::SecretStore> secret_store(const shell::App& app, platform::PasswordStore chosen) {
  const shell::App* owner = &app;
  // The databases the app manages by the first read; a missing file is
  // what a first start looks like only while they do not exist.
  auto databases = [owner] {
    std::vector<std::filesystem::path> files;
    if (auto kv = owner->state().try_get<service::kv_store::KvDatabase>()) files.emplace_back(kv->path());
    if (auto ext = owner->state().try_get<features::ext::sql::Database>()) files.emplace_back(ext->path());
    return files;
  };
  return platform::make_chosen_secret_store({.store = chosen,
                                             .basic_file = platform::basic_secret_file().value_or(std::filesystem::path()),
                                             .data_files = std::move(databases),
                                             .secret_service = nullptr});
}

Result<void> setup(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                   const SetupOptions& options) {
  // Before anything can fail: every error report from here on is one line on
  // standard error (as the configured level allows) and an analytics event,
  // and the start's end is told on standard error too.
  utils::log::set_level(config->logging.level);
  auto start = std::make_shared<StartReport>(print_start_line);
  app.set_report_sink([start, track = features::analytics::tracker::report_sink(app)](
                          std::string_view id, const Error& error, const nlohmann::json* payload) {
    start->error_reported(id);
    track(id, error, payload);
  });
  StartReport::install(app, start);
  app.manage(start);
  features::analytics::record_startup_checkpoint("app-setup-before-service-locator");
  if (auto located = service_locator(app, std::move(config), options); !located) {
    app.report_error("init-app-error-service-locator", located.error());
    return located;
  }
  features::analytics::record_startup_checkpoint("app-setup-after-service-locator");
  // Windows exist from here on: their events reach the window-event listener.
  features::windowevents::install(app);
  // The last task: it may look up every state registered above.
  app.spawn(initialise(app));
  return {};
}

}  // namespace quenlo::lib
