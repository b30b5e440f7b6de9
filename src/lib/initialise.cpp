#include "lib/initialise.hpp"

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "corvane/path.hpp"
#include "features/about/storage.hpp"
#include "features/analytics/client/posthog_client.hpp"
#include "features/analytics/panic.hpp"
#include "features/analytics/signals.hpp"
#include "features/analytics/storage/storage.hpp"
#include "features/analytics/tracker.hpp"
#include "features/appmenu/appmenu.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/deviceinfo/deviceinfo.hpp"
#include "features/dockicon/dock_menu.hpp"
#include "features/deeplinks/deeplinks.hpp"
#include "features/dockicon/dockicon.hpp"
#include "features/ext/engine/placement.hpp"
#include "features/ext/sql/database.hpp"
#include "features/l10n/locale/locale.hpp"
#include "features/mainwindow/mainwindow.hpp"
#include "features/mediaclipboard/mediaclipboard.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/output_file/intermediate_cleanup.hpp"
#include "features/popover/install.hpp"
#include "features/popover/window.hpp"
#include "features/traymenu/initialiser.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "features/webserver/manager.hpp"
#include "features/windowtitles/windowtitles.hpp"
#include "lib/start_report.hpp"
#include "plugins/deep_link/deep_link.hpp"
#include "lib/test_hooks.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"
#include "shell/menu.hpp"
#include "utils/log.hpp"

namespace quenlo::lib {
namespace {

namespace path = corvane::path;

// Resolves `relative` under `base` and creates it with its parents; an empty
// context adds no layer.
runtime::Task<Result<void>> create_directory(std::string relative, path::BaseDirectory base,
                                             std::string resolve_context, std::string create_context) {
  CO_TRY_CTX(std::string dir, path::resolve_string(relative, base), resolve_context);
  // Named, not a temporary inside co_await (see runtime/task.hpp).
  auto create = [dir] { return path::blocking::create_dir_all(dir); };
  auto created = co_await runtime::spawn_blocking(std::move(create));
  if (create_context.empty()) co_return created;
  co_return with_context(std::move(created), create_context);
}

runtime::Task<Result<void>> ensure_passphrase(shell::App& app) {
  auto holder = app.state().get<service::sql::encryption_key::DatabaseEncryptionKey>();
  auto storage = app.state().get<service::secure_storage::SecureStorage>();
  auto read = [holder, storage] { return holder->get_or_create(*storage); };
  CO_TRY(std::string passphrase, co_await runtime::spawn_blocking(std::move(read)));
  // Never to leave the process inside an analytics body.
  if (auto secrets = app.state().try_get<features::analytics::client::RedactedSecrets>()) secrets->add(passphrase);
  co_return Result<void>{};
}

runtime::Task<Result<void>> open_kv_database(shell::App& app) {
  auto database = app.state().get<service::kv_store::KvDatabase>();
  CO_TRY_VOID(co_await database->pool());
  co_return Result<void>{};
}

// The analytics table, then the device refresh, the panic hook, the launch
// event and the recovery file. Without the table the rest waits for a later start.
runtime::Task<void> init_analytics(shell::App& app) {
  auto storage = app.state().try_get<features::analytics::storage::Storage>();
  if (!storage) co_return;
  if (auto created = co_await storage->init_table(); !created) {
    ignore_error(created, "without the table the rest waits for a later start");
    co_return;
  }
  std::shared_ptr<const features::analytics::storage::Storage> shared = storage;
  features::deviceinfo::Sources sources;
  const shell::App* owner = &app;
  sources.webview_version = [owner] { return owner->webview_version(); };
  auto refreshed = co_await features::deviceinfo::read_device_info(shared, false, std::move(sources));
  if (!refreshed) utils::log::dropped("analytics-store-refresh", refreshed.error());
  std::shared_ptr<features::analytics::PanicHookInstallation> hook = features::analytics::install_panic_hook(app);
  app.manage(std::move(hook));
  features::analytics::tracker::track(app, features::analytics::events::AppLaunch{});
  auto config = app.state().get<const corvane::config::models::QuenloConfig>();
  app.spawn(features::analytics::signals::read_recovery_file(app, config->analytics));
}

runtime::Task<void> refresh_licences(features::about::storage::Storage store) {
  ignore_error(co_await features::about::storage::Storage::refresh_licences_markdown(std::move(store)),
               "the refresh reports its own fallbacks");
}

// The other windows' start, on the main thread: the titles of the windows
// there are, then a refresh after every configuration change. A first
// refresh that fails leaves the titles as they are for this run.
void setup_other_windows(shell::App& app) {
  features::popover::window::setup(app);
  start_test_hooks(app);
  if (auto refreshed = features::windowtitles::refresh_window_titles(app); !refreshed) {
    app.report_error("init-app-failed-app-other-windows-setup",
                     Error::msg("setup-other-windows-error " + refreshed.error().message()));
    return;
  }
  auto receiver = corvane::config_change::subscribe_channel(*corvane::config_change::Mediator::managed(app));
  app.spawn(features::windowtitles::refresh_titles_on_config_change(app, std::move(receiver)));
}

// Lets go of every caller held for the start-up, however the initialisation
// ends (a panic included): nothing waits for a start that is over, and the
// start's report hears of the end.
class StartupRelease {
 public:
  explicit StartupRelease(shell::App& app) : app_(app) {}
  StartupRelease(const StartupRelease&) = delete;
  StartupRelease& operator=(const StartupRelease&) = delete;
  ~StartupRelease() {
    if (auto handler = app_.state().try_get<features::mf::Handler>()) handler->started();
    if (auto database = app_.state().try_get<service::kv_store::KvDatabase>()) database->release_tables();
    if (auto report = app_.state().try_get<StartReport>()) report->initialisation_ended(bootstrap_started);
  }

  bool bootstrap_started = false;

 private:
  shell::App& app_;
};

}  // namespace

runtime::Task<void> initialise(shell::App& app) {
  StartupRelease release(app);

  // Stage files a killed run left behind. No job starts before the release
  // above, so none of them belongs to a running job.
  if (auto r = co_await features::mf::output_file::remove_intermediate_outputs(); !r)
    app.report_error("init-app-failed-intermediate-output-cleanup", r.error());
  // Hidden copies an interrupted placement left beside the user's files.
  auto remove_parts = [] { features::ext::engine::placement::remove_unfinished_parts(); };
  ignore_error(co_await runtime::spawn_blocking(std::move(remove_parts)), "the next start tries again");

  // Databases directory.
  if (auto r = co_await create_directory("databases_sqlite", path::BaseDirectory::AppLocalData,
                                         "databases-init-resolve-path", "databases-init-create-dir");
      !r)
    app.report_error("init-app-failed-database-directories-setup", r.error());

  // Passphrase: made sure of before either database opens.
  if (auto r = co_await ensure_passphrase(app); !r)
    app.report_error("init-app-failed-database-encryption-key-init", r.error());

  // Key-value database.
  if (auto r = co_await open_kv_database(app); !r) app.report_error("init-app-failed-kv-database-init", r.error());

  // User-settings table.
  {
    auto store = features::usersettings::storage::Storage::managed(app);
    if (auto r = co_await store->init_table(); !r)
      app.report_error("init-app-failed-user-settings-storage-init", r.error());
  }

  // The dock icon's stored state, for the windows from the first on.
  co_await features::dockicon::prime_policy(app);

  // Main window: made on the main thread while the next steps run.
  {
    auto store = features::usersettings::storage::Storage::managed(app);
    const bool shown = co_await store->get(features::usersettings::settings::show_main_window_on_startup_enabled);
    shell::App* owner = &app;
    auto setup = [owner, shown] { features::mainwindow::setup_main_window(*owner, shown); };
    if (auto r = runtime::post_to_main_thread(std::move(setup)); !r)
      app.report_error("init-app-failed-app-main-window-setup",
                       std::move(r).error().context("app-initialise-setup-main-window"));
  }

  // Local web server: started once, unless one runs already, also one that a
  // command started while the settings were read. The settings read never
  // fails (a missing or unreadable one is its default).
  // (Absent only in an app built without the server, as some tests build it.)
  if (auto manager = app.state().try_get<features::webserver::manager::Manager>()) {
    auto running = manager->runtime_config();
    ignore_error(running, "only whether a server runs counts");
    if (!running) {
      auto store = features::usersettings::storage::Storage::managed(app);
      const auto settings = co_await store->get_embedded_webserver_settings();
      using IfRunning = features::webserver::manager::Manager::IfRunning;
      if (auto r = manager->start(settings, IfRunning::keep); !r)
        app.report_error("init-app-failed-webserver-manager", r.error());
    }
  }

  // Localiser: the locale, the embedded texts, then the remote ones in the background.
  if (features::l10n::Localiser::try_managed(app)) {
    if (auto r = co_await features::l10n::start(app); !r)
      app.report_error("init-app-failed-localiser-initialisation", r.error());
  }

  // Analytics.
  co_await init_analytics(app);

  {
    auto bootstrapper = features::bootstrap::Bootrstrapper::managed(app);
    Result<bool> initialised = co_await bootstrapper->initialise();
    ignore_error(initialised, "the bootstrapper reports its own failures");
    release.bootstrap_started = initialised.has_value();
  }

  // About store: its table, then one refresh of the licences text in the background.
  // (Absent only in an app built without it, as some tests build it.)
  if (auto about = app.state().try_get<features::about::storage::Storage>()) {
    if (auto r = co_await about->init_table(); !r)
      app.report_error("init-app-failed-about-storage-init", r.error());
    else
      app.spawn(refresh_licences(*about));
  }

  // Always on top, then prevent sleep: each reports its own failure.
  {
    auto service = app.state().get<features::usersettings::service::Service>();
    co_await service->init_main_window_always_on_top();
    co_await service->init_prevent_app_sleep();
  }

  // Global shortcuts, each action on its own: a failure is reported under
  // its init id and the next one is registered.
  {
    auto service = app.state().get<features::usersettings::service::Service>();
    co_await service->init_show_main_window_shortcut();
    co_await service->init_show_popover_shortcut();
    co_await service->init_toggle_main_window_always_on_top_shortcut();
  }

  // Clipboard monitor: running from the start when the setting is on.
  if (auto clipboard = app.state().try_get<features::mediaclipboard::Handler>())
    co_await features::mediaclipboard::init_monitor(std::move(clipboard));

  // Screenshots directory: where dropped and pasted file promises land.
  if (auto r = with_context(co_await create_directory("macos-temporary-items-screencaptureui",
                                                      path::BaseDirectory::AppCache,
                                                      "macos-drag-overlay-directory-error", ""),
                            "setup-windows-error");
      !r)
    app.report_error("init-app-failed-screenshots-directory-setup", r.error());

  // Application menu: built, then its clicks and its rebuilds. On a task of
  // its own: its read of the about section waits for a table that a failed
  // start creates only when this task is over.
  // (Absent only in an app built without a menu bar, as some tests build it.)
  if (app.state().try_get<shell::MenuBar>()) app.spawn(features::appmenu::setup_app_menu(app));

  // Dock menu: the launcher entry's quicklist, rebuilt with the language.
  co_await features::dockicon::dock_menu::setup(app);

  // Tray: the item and its menu, rebuilt with the language.
  co_await features::traymenu::initialiser::setup(app);

  // Other windows: their titles, kept current from here on.
  {
    shell::App* owner = &app;
    if (auto r = runtime::post_to_main_thread([owner] { setup_other_windows(*owner); }); !r)
      app.report_error("init-app-failed-app-other-windows-setup",
                       std::move(r).error().context("app-initialise-setup-other-windows"));
  }

  // Dock icon: the stored visibility; its failure is reported inside.
  Result<bool> dock_icon = co_await features::dockicon::apply_preference(app);
  ignore_error(dock_icon, "reported by the preference itself");

  // Popover: its observers, while automatic showing is on.
  if (!test_owns_the_drags()) co_await features::popover::init_activation(app);

  // Extensions database: integrity check, migrations, recreate and retry.
  {
    auto database = app.state().get<features::ext::sql::Database>();
    if (auto r = co_await database->initialise(); !r) app.report_error("init-app-failed-database-init", r.error());
  }

  // Deep links: the launch's, then those that came during the start.
  features::deeplinks::start_up(app, plugins::deep_link::get_current(app));
}

}  // namespace quenlo::lib
