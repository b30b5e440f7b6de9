#include "lib/setup.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "corvane/init/main_window_status.hpp"
#include "corvane/init/mouse_events_mediator.hpp"
#include "corvane/install/setup.hpp"
#include "features/about/install.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/analytics/install.hpp"
#include "features/analytics/tracker.hpp"
#include "features/appiconprogress/appiconprogress.hpp"
#include "features/bootstrap/install.hpp"
#include "features/clipboard/install.hpp"
#include "features/deeplinks/deeplinks.hpp"
#include "features/deps/install.hpp"
#include "features/dockicon/dockicon.hpp"
#include "features/ext/install.hpp"
#include "features/ffmpegremote/install.hpp"
#include "features/filemeta/install.hpp"
#include "features/frontend_events/install.hpp"
#include "features/fscontextmenu/fscontextmenu.hpp"
#include "features/fsproxy/install.hpp"
#include "features/l10n/install.hpp"
#include "features/mcp/install.hpp"
#include "features/mediaclipboard/install.hpp"
#include "features/medianotifications/medianotifications.hpp"
#include "features/mediapresets/install.hpp"
#include "features/mediathumbs/install.hpp"
#include "features/mf/install.hpp"
#include "features/popover/install.hpp"
#include "features/predefinedpresets/install.hpp"
#include "features/remote_config_manifest/install.hpp"
#include "features/shareddata/install.hpp"
#include "features/terminateveto/terminateveto.hpp"
#include "features/usersettings/install.hpp"
#include "features/watchdirectories/install.hpp"
#include "features/webserver/install.hpp"
#include "features/windowevents/windowevents.hpp"
#include "lib/databases.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/initialise.hpp"
#include "lib/start_report.hpp"
#include "plugins/deep_link/deep_link.hpp"
#include "shell/app.hpp"
#include "shell/context/context.hpp"
#include "utils/log.hpp"

namespace quenlo::lib {
namespace {

namespace f = features;

// Each installer in turn, in this order: an installer creates and registers
// its feature's managed values, starts its tasks and hands over its routes,
// and looks up only what the ones before it registered. A step that fails
// ends the phase: nothing after it is created or registered. Nothing here
// opens a database, creates a window or touches the network.
Result<void> service_locator(const corvane::install::Setup& setup,
                             std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                             const SetupOptions& options) {
  shell::App& app = setup.app;
  app.manage(std::move(config));
  TRY(f::frontend_events::install(setup));
  TRY(install_databases(setup, options.password_store));
  TRY(f::ext::install_database(setup));
  app.manage(std::make_shared<corvane::config_change::Mediator>(app));
  TRY(f::remote_config_manifest::install(setup));
  TRY(f::about::install(setup));
  TRY(f::usersettings::install_storage(setup));
  TRY(f::deps::install_storage(setup));
  TRY(f::predefinedpresets::install(setup));
  TRY(f::shareddata::install(setup));
  TRY(f::mediapresets::install(setup));
  TRY(f::watchdirectories::install_storage(setup));
  TRY(f::ext::install_storage(setup));
  TRY(f::analytics::install_storage(setup));
  TRY(f::bootstrap::install_storage(setup));
  app.manage(std::make_shared<corvane::init::MainWindowStatusCell>());
  TRY(f::analytics::install_client(setup));
  TRY(f::l10n::install(setup));
  TRY(f::fsproxy::install_state(setup));
  // The file managers' actions and the deep links: their handlers exist
  // before anything can hand them a request; the actions' requests wait in
  // their channel until the provider below takes it.
  f::fscontextmenu::install_handler(setup);
  if (const auto& request = options.fs_context_menu) {
    [[maybe_unused]] const bool sent = f::fscontextmenu::send_request(app, request->user_data, request->paths);
  }
  f::deeplinks::install(setup, plugins::deep_link::new_url_event);
  // The local server, then the routes it serves: the file proxy's always,
  // the automation API's while the HTTP API is on, MCP's while it is enabled
  // at a start.
  TRY(f::webserver::install(setup));
  TRY(f::fsproxy::install_routes(setup));
  TRY(f::mf::install_http_api(setup));
  TRY(f::mcp::install(setup));
  TRY(f::usersettings::install_service(setup));
  TRY(f::clipboard::install(setup));
  TRY(f::deps::install_provider(setup));
  TRY(f::ffmpegremote::install(setup));
  TRY(f::mf::install_output_files(setup));
  TRY(f::bootstrap::install_bootstrapper(setup));
  corvane::init::mediator::install(setup.app);
  // The popover's manager before the media-files handler, whose observer asks it.
  f::popover::install(setup);
  TRY(f::filemeta::install(setup));
  TRY(f::mf::install_handler(setup));
  TRY(f::mediathumbs::install(setup));
  TRY(f::watchdirectories::install_handler(setup));
  f::terminateveto::install(setup, options.quit_signals);
  // The file managers' actions reach the queue through their own channel.
  f::fscontextmenu::install_provider(setup);
  // The dock's policy beside the badge: the window factory reads it.
  f::dockicon::install(setup);
  TRY(f::appiconprogress::install(setup, app_icon_image()));
  TRY(f::mediaclipboard::install(setup));
  f::medianotifications::install(setup);
  return {};
}

}  // namespace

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
  const std::string version = shell::context::application_version(app.context());
  const corvane::install::Setup installing{.app = app, .config = *config, .version = version};
  if (auto located = service_locator(installing, config, options); !located) {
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
