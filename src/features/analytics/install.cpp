/*
 * Connects the analytics to the application's registry of managed objects and to its command
 * table. install_storage puts the event store in the registry, and install_client looks it up
 * there together with the user settings, the presets, the manifest storage and the window status,
 * so all of these have to be registered beforehand. The client receives most of its inputs as
 * closures over those objects. The functions in `rows` bind the command bodies to their
 * parameters.
 */
#include "features/analytics/install.hpp"

#include <memory>
#include <optional>
#include <string>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "corvane/init/main_window_status.hpp"
#include "features/analytics/cases/media_presets.hpp"
#include "features/analytics/commands.hpp"
#include "features/analytics/identify.hpp"
#include "features/analytics/client/posthog_client.hpp"
#include "features/analytics/client/redacted_secrets.hpp"
#include "features/analytics/storage/storage.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::analytics {

namespace {

// The remote filter section; nothing (so the default filter) while no manifest can be read.
runtime::Task<std::optional<client::FilterSection>> filter_section(
    std::shared_ptr<const remote_config_manifest::storage::Storage> manifest) {
  // The by-value shared pointer keeps the manifest storage alive while this read is suspended.
  auto filters = co_await manifest->get_client_filters_config();
  if (!filters) co_return std::nullopt;
  co_return client::FilterSection{.disallow_analytics_regex = filters->disallow_analytics_regex};
}

// The client of the configured service, with the build's version; every POST
// with a 10 s connect and a 30 s total limit.
std::shared_ptr<client::PosthogClient> posthog_client(const corvane::install::Setup& setup) {
  const shell::App& app = setup.app;
  const auto& cfg = setup.config.analytics;
  client::ClientInputs inputs;
  // The closure captures the storage, not the setting's value, so each call asks for the setting
  // again and a change by the user needs no new client. The filter and secrets closures below
  // follow the same pattern.
  inputs.analytics_enabled = [user_settings = usersettings::storage::Storage::managed(app)] {
    return user_settings->get(usersettings::settings::analytics_enabled);
  };
  inputs.filter_section = [manifest = remote_config_manifest::storage::Storage::managed(app)] {
    return filter_section(manifest);
  };
  inputs.storage = storage::Storage::managed(app);
  inputs.window = app.state().get<corvane::init::MainWindowStatusCell>();
  inputs.secrets = [secrets = app.state().get<client::RedactedSecrets>()] { return secrets->list(); };
  inputs.http = client::default_http_options();
  return std::make_shared<client::PosthogClient>(client::ClientConfig{.api_url = cfg.posthog_api_url,
                                                                      .api_key = cfg.posthog_api_key,
                                                                      .library_name = cfg.posthog_library_name,
                                                                      .version = std::string(setup.version)},
                                                 std::move(inputs));
}

}  // namespace

// The key-value database has to be registered already, as it is dereferenced here. If creating the
// store fails, TRY returns the error before anything is managed.
Result<void> install_storage(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  app.manage(std::make_shared<storage::Storage>(TRY(storage::Storage::create(
      *app.state().get<quenlo::service::kv_store::KvDatabase>(), setup.config.store.analytics_table_name))));
  return {};
}

Result<void> install_client(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // Has to come before posthog_client, which fetches this object from the application state for
  // its secrets closure.
  app.manage(std::make_shared<client::RedactedSecrets>());
  auto posthog = posthog_client(setup);
  // Task 1: the identification, with its retries.
  app.spawn(client::identify_user_with_retry(posthog, app));
  // Registered under the base type client::Client, the type identify_user_non_blocking looks up
  // before casting down. Moving the pointer is fine because the identification task was given its
  // own copy.
  app.manage<client::Client>(std::move(posthog));
  // The presets and user settings are the managed objects themselves, while the manifest storage
  // is copied into a new object owned by this case.
  app.manage(std::make_shared<cases::media_presets::MediaPresetsAnalytics>(
      app, mediapresets::storage::Storage::managed(app), usersettings::storage::Storage::managed(app),
      std::make_shared<remote_config_manifest::storage::Storage>(
          *remote_config_manifest::storage::Storage::managed(app))));
  return {};
}

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;

// The binders stand in the order of the command body's parameters; track_event below, for example,
// takes the application handle first and then "event".
Start record_startup_checkpoint() {
  return command(&analytics::commands::record_startup_checkpoint, arg("checkpoint"));
}
Start report_startup() { return command(&analytics::commands::report_startup, app_handle()); }
Start track_event() { return command(&analytics::commands::track_event, app_handle(), arg("event")); }

}  // namespace rows

}  // namespace quenlo::features::analytics
