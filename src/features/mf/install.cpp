/*
 * Wires the media files into the application: three setup steps register the routes, the
 * output-file provider and the handler, and the row functions bind command bodies to their
 * parameters. The steps share the app's managed state, so order matters: install_handler looks up
 * the provider that install_output_files registers, along with stores registered elsewhere. It
 * then publishes the handler, starts the tasks that consume its notices and the engine's
 * notifications, and publishes the engine.
 */
#include "features/mf/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/deps/provider.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/filemeta/filemeta.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/commands_file_presets.hpp"
#include "features/mf/commands_file_settings.hpp"
#include "features/mf/commands_handle_files.hpp"
#include "features/mf/commands_processing.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/httpapi/routes.hpp"
#include "features/mf/observer.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/mf/popover_observer.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "features/webserver/manager.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf {

Result<void> install_http_api(const corvane::install::Setup& setup) {
  // The server's manager must already be registered, since its pointer is used at once. It
  // receives a builder and not a finished router, so no route exists yet when this step returns.
  webserver::manager::Manager::managed(setup.app)->add_api_router(httpapi::router_builder());
  return {};
}

Result<void> install_output_files(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // Both stores have to be registered before this runs. If create fails, TRY ends the step with
  // its error and no provider is managed.
  app.manage(TRY(output_file::Provider::create(mediapresets::storage::Storage::managed(app),
                                               usersettings::storage::Storage::managed(app),
                                               setup.config.media_presets.output_file_custom_name_default_pattern)));
  return {};
}

Result<void> install_handler(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The database is dereferenced here, so it must be registered first; the other services are
  // handed over as the app returns them.
  auto handler = Handler::create(app, *ext::sql::Database::managed(app),
                                 {.user_settings = usersettings::storage::Storage::managed(app),
                                  .media_presets = mediapresets::storage::Storage::managed(app),
                                  .manifest = remote_config_manifest::storage::Storage::managed(app),
                                  .dependencies = deps::provider::Provider::managed(app),
                                  .output_files = output_file::Provider::managed(app),
                                  .file_metadata = filemeta::Handler::managed(app)});
  // The hold is set before the handler is managed. In the other order a command could find the
  // handler and hand it files before the hold applied.
  handler->hold_until_started();
  app.manage(handler);
  // The receiver is taken out of the observer and moved into the task, which makes that task its
  // one reader. When there is none to take, no task starts and the step still succeeds.
  if (auto notices = handler->popover_observer().take_receiver()) app.spawn(popover_observer::run(app, std::move(*notices)));
  // Taken before the engine is managed below, so this task already owns the notifications when
  // other code can look the engine up as state.
  if (auto notifications = handler->engine()->take_notifications())
    app.spawn(observer::observe_executor_events(handler, std::move(*notifications)));
  app.manage(handler->engine());
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;
using quenlo::commands::window_label;

// The descriptors in a row stand for the body's parameters in their order. A parameter added to or
// moved in a body needs the same change in its row.
Start force_request_media_files_state() {
  return command(&mf::commands::force_request_media_files_state, state("handler"));
}
Start handle_files() {
  return command(&mf::commands::handle_files, arg("files"), arg("source"), arg("newFilesMode"), state("handler"));
}
// Besides the handler, this body needs the config state and the label of a window, which no other
// row here asks for.
Start trigger_processing() {
  return command(&mf::commands::trigger_processing, state("handler"), state("config"), window_label());
}
// The file is named by "id" here, while the per-file settings rows below use "fileId"; the two
// keys are not interchangeable for a caller.
Start cancel_single_file() {
  return command(&mf::commands::cancel_single_file, arg("id"), arg("force"), state("handler"));
}
// Takes the same "force" argument as the single cancel but no file id, so a caller cannot narrow
// it to some files.
Start cancel_all_files() { return command(&mf::commands::cancel_all_files, arg("force"), state("handler")); }
// Takes the file's presets with no media type, unlike the pair below, where "mediaType" says which
// of the file's presets are read or replaced.
Start set_media_presets_override() {
  return command(&mf::commands::set_media_presets_override, arg("fileId"), arg("filePresets"), state("handler"));
}
Start get_file_media_presets() {
  return command(&mf::commands::get_file_media_presets, arg("fileId"), arg("mediaType"), state("handler"));
}
Start set_file_media_presets() {
  return command(&mf::commands::set_file_media_presets, arg("fileId"), arg("mediaType"), arg("mediaPresets"),
                 state("handler"));
}
// From here on, settings come in pairs: the getter takes the file id alone, and the setter adds
// the new value under "params".
Start get_file_output_directory() {
  return command(&mf::commands::get_file_output_directory, arg("fileId"), state("handler"));
}
Start set_file_output_directory() {
  return command(&mf::commands::set_file_output_directory, arg("fileId"), arg("params"), state("handler"));
}
Start get_file_output_filename() {
  return command(&mf::commands::get_file_output_filename, arg("fileId"), state("handler"));
}
Start set_file_output_filename() {
  return command(&mf::commands::set_file_output_filename, arg("fileId"), arg("params"), state("handler"));
}
Start get_file_input_file_behaviour() {
  return command(&mf::commands::get_file_input_file_behaviour, arg("fileId"), state("handler"));
}
Start set_file_input_file_behaviour() {
  return command(&mf::commands::set_file_input_file_behaviour, arg("fileId"), arg("params"), state("handler"));
}
Start get_file_enable_copy_fs_metadata() {
  return command(&mf::commands::get_file_enable_copy_fs_metadata, arg("fileId"), state("handler"));
}
// This setter breaks the pattern of the pairs above: its value travels as "enabled", not "params".
Start set_file_enable_copy_fs_metadata() {
  return command(&mf::commands::set_file_enable_copy_fs_metadata, arg("fileId"), arg("enabled"), state("handler"));
}
Start has_file_processing_settings_override() {
  return command(&mf::commands::has_file_processing_settings_override, arg("fileId"), state("handler"));
}
// With the file id as its one caller argument, this cannot reset a single setting; that goes
// through the matching setter.
Start reset_file_processing_settings() {
  return command(&mf::commands::reset_file_processing_settings, arg("fileId"), state("handler"));
}

}  // namespace rows

}  // namespace quenlo::features::mf
