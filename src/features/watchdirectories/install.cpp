/*
 * Ties the watched directories into the application at setup and binds their command bodies to the
 * arguments they take. The settings store has to be installed before the handler, because the
 * handler's hook looks it up among the objects the app already manages. Both hooks also lean on
 * other features: the first needs the key-value database and the media presets store, the second
 * the media-files handler, the user settings and the manifest store. Each row function pairs one
 * command body with its bindings.
 */
#include "features/watchdirectories/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/handler.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "features/watchdirectories/commands.hpp"
#include "features/watchdirectories/handler.hpp"
#include "features/watchdirectories/media_files.hpp"
#include "features/watchdirectories/storage.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::watchdirectories {

// A failed create returns its error from here before manage is reached, so no store is registered
// then. The database and the presets store are dereferenced at once, so both must be registered
// beforehand.
Result<void> install_storage(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  app.manage(std::make_shared<storage::Storage>(TRY(storage::Storage::create(
      *app.state().get<quenlo::service::kv_store::KvDatabase>(),
      setup.config.store.watch_directories_settings_table_name, *mediapresets::storage::Storage::managed(app)))));
  return {};
}

Result<void> install_handler(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The two null functions choose the defaults described at Handler::Parts: the platform's own
  // watcher and the 150 ms wait between settle passes.
  auto handler = Handler::create({.app = &app,
                                  .media_files = media_files_of(mf::Handler::managed_state(app)),
                                  .settings = storage::Storage::managed(app),
                                  .user_settings = usersettings::storage::Storage::managed(app),
                                  .manifest = remote_config_manifest::storage::Storage::managed(app),
                                  .watcher = nullptr,
                                  .between_passes = nullptr});
  // The task gets its own shared reference, so the handler outlives any other owner for as long as
  // the task runs. Watching does not begin here: that takes Handler::start, which runs the first
  // reload.
  app.spawn(Handler::run_event_task(handler));
  app.manage(handler);
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

// The rows keep one order of bindings: the directory first, then the media type or the value to
// set where there is one, and the store last.
Start get_media_presets() {
  return command(&watchdirectories::commands::get_media_presets, arg("directory"), arg("mediaType"), state("store"));
}
Start set_media_presets() {
  return command(&watchdirectories::commands::set_media_presets, arg("directory"), arg("mediaType"), arg("presets"),
                 state("store"));
}
Start get_output_directory() {
  return command(&watchdirectories::commands::get_output_directory, arg("directory"), state("store"));
}
Start set_output_directory() {
  return command(&watchdirectories::commands::set_output_directory, arg("directory"), arg("params"), state("store"));
}
Start get_output_filename() {
  return command(&watchdirectories::commands::get_output_filename, arg("directory"), state("store"));
}
Start set_output_filename() {
  return command(&watchdirectories::commands::set_output_filename, arg("directory"), arg("params"), state("store"));
}
Start get_input_file_behaviour() {
  return command(&watchdirectories::commands::get_input_file_behaviour, arg("directory"), state("store"));
}
Start set_input_file_behaviour() {
  return command(&watchdirectories::commands::set_input_file_behaviour, arg("directory"), arg("params"),
                 state("store"));
}
Start get_enable_copy_fs_metadata() {
  return command(&watchdirectories::commands::get_enable_copy_fs_metadata, arg("directory"), state("store"));
}
Start set_enable_copy_fs_metadata() {
  return command(&watchdirectories::commands::set_enable_copy_fs_metadata, arg("directory"), arg("enabled"),
                 state("store"));
}
Start has_directory_settings() {
  return command(&watchdirectories::commands::has_directory_settings, arg("directory"), state("store"));
}
Start reset_directory_settings() {
  return command(&watchdirectories::commands::reset_directory_settings, arg("directory"), state("store"));
}

}  // namespace rows

}  // namespace quenlo::features::watchdirectories
