/*
 * Builds the handler from the database, stores and providers already registered with the app,
 * registers it, and spawns up to two tasks fed by its popover notices and engine notifications.
 */
#include "features/mf/start.hpp"

#include "features/deps/provider.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/filemeta/filemeta.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/observer.hpp"
#include "features/mf/popover_observer.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf {

Result<void> manage_handler(shell::App& app) {
  // The database is dereferenced here, so it must be registered before this runs; the other
  // entries are passed on just as managed returns them.
  auto handler = Handler::create(app, *ext::sql::Database::managed(app),
                                 {.user_settings = usersettings::storage::Storage::managed(app),
                                  .media_presets = mediapresets::storage::Storage::managed(app),
                                  .manifest = remote_config_manifest::storage::Storage::managed(app),
                                  .dependencies = deps::provider::Provider::managed(app),
                                  .output_files = output_file::Provider::managed(app),
                                  .file_metadata = filemeta::Handler::managed(app)});
  // Comes before manage, so the handler is already holding when other code can first reach it
  // through the app.
  handler->hold_until_started();
  app.manage(handler);
  // The receiver is moved into the task; when take_receiver yields none, no task is spawned.
  if (auto notices = handler->popover_observer().take_receiver()) app.spawn(popover_observer::run(std::move(*notices)));
  if (auto notifications = handler->engine()->take_notifications())
    app.spawn(observer::observe_executor_events(handler, std::move(*notifications)));
  return {};
}

}  // namespace quenlo::features::mf
