/*
 * Builds the two stores at start-up, hands them to the application's state, and describes how the
 * commands are called. install opens the presets store from parts already held by the application,
 * then registers it next to the options store, both working from the same manifest storage. The
 * functions in rows run no command themselves: each returns a Start that joins a command body to
 * its named arguments and its shared state. The bodies get the stores through that state, so
 * install has to register them before a command that needs one can be answered.
 */
#include "features/mediapresets/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/analytics/cases/media_presets.hpp"
#include "features/l10n/localiser.hpp"
#include "features/mediapresets/commands/reusable.hpp"
#include "features/mediapresets/commands/values.hpp"
#include "features/mediapresets/commands_options.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mediapresets/storage_options.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/predefinedpresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/shareddata/writer.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mediapresets {

// The database, the predefined presets and the manifest are dereferenced here without a test, so
// all three must be registered with the application before this runs. The shared data writer is
// passed on as a pointer.
Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  const auto& cfg = setup.config;
  auto manifest = remote_config_manifest::storage::Storage::managed(app);
  // This opens the table and builds the object but reads and writes no entries. Storage::init
  // creates the table's content and must have run before the list can be read. If opening fails,
  // the function returns here and neither store is registered.
  auto presets = TRY(storage::Storage::create(
      app, *app.state().get<quenlo::service::kv_store::KvDatabase>(), cfg.store.media_presets_table_name,
      cfg.media_presets.output_file_custom_name_default_pattern, *predefinedpresets::storage::Storage::managed(app),
      shareddata::Writer::managed(app), *manifest));
  // Registered as a shared pointer under its own type, which is what Storage::managed looks up.
  app.manage(std::make_shared<storage::Storage>(std::move(presets)));
  app.manage(std::make_shared<storage_options::Storage>(*manifest));
  return {};
}

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_media_presets() {
  return command(&mediapresets::commands::get_media_presets, arg("id"), arg("mediaType"), state("store"));
}
// The rows that change something bind "analyticsCase" as well, while those that only get a value
// do not.
Start set_media_presets() {
  return command(&mediapresets::commands::set_media_presets, arg("id"), arg("mediaType"), arg("presets"),
                 state("store"), state("analyticsCase"));
}
Start get_output_directory() {
  return command(&mediapresets::commands::get_output_directory, arg("id"), state("store"));
}
Start set_output_directory() {
  return command(&mediapresets::commands::set_output_directory, arg("id"), arg("params"), state("store"),
                 state("analyticsCase"));
}
Start get_output_filename() { return command(&mediapresets::commands::get_output_filename, arg("id"), state("store")); }
Start set_output_filename() {
  return command(&mediapresets::commands::set_output_filename, arg("id"), arg("params"), state("store"),
                 state("analyticsCase"));
}
Start get_input_file_behaviour() {
  return command(&mediapresets::commands::get_input_file_behaviour, arg("id"), state("store"));
}
Start set_input_file_behaviour() {
  return command(&mediapresets::commands::set_input_file_behaviour, arg("id"), arg("params"), state("store"),
                 state("analyticsCase"));
}
Start get_enable_copy_fs_metadata() {
  return command(&mediapresets::commands::get_enable_copy_fs_metadata, arg("id"), state("store"));
}
Start set_enable_copy_fs_metadata() {
  return command(&mediapresets::commands::set_enable_copy_fs_metadata, arg("id"), arg("enabled"), state("store"),
                 state("analyticsCase"));
}
// The store's method of this name takes a localiser because it first brings default names up to
// the current language, so this read can write to the table.
Start get_reusable_media_presets_state() {
  return command(&mediapresets::commands::get_reusable_media_presets_state, state("store"), state("localiser"));
}
Start get_popover_reusable_media_presets_id() {
  return command(&mediapresets::commands::get_popover_reusable_media_presets_id, state("store"));
}
Start set_popover_reusable_media_presets_id() {
  return command(&mediapresets::commands::set_popover_reusable_media_presets_id, arg("id"), state("store"),
                 state("analyticsCase"));
}
// From here to select, the rows that change the list, its presets or the choice also bind the
// localiser and the application handle.
Start create_reusable_media_presets() {
  return command(&mediapresets::commands::create_reusable_media_presets, state("store"), state("localiser"),
                 state("analyticsCase"), app_handle());
}
Start duplicate_reusable_media_presets() {
  return command(&mediapresets::commands::duplicate_reusable_media_presets, arg("id"), state("store"),
                 state("localiser"), state("analyticsCase"), app_handle());
}
Start rename_reusable_media_presets() {
  return command(&mediapresets::commands::rename_reusable_media_presets, arg("id"), arg("displayName"), state("store"),
                 state("localiser"), state("analyticsCase"), app_handle());
}
Start delete_reusable_media_presets() {
  return command(&mediapresets::commands::delete_reusable_media_presets, arg("id"), state("store"), state("localiser"),
                 state("analyticsCase"), app_handle());
}
Start reset_reusable_media_presets() {
  return command(&mediapresets::commands::reset_reusable_media_presets, arg("id"), state("store"), state("localiser"),
                 state("analyticsCase"), app_handle());
}
Start reorder_reusable_media_presets() {
  return command(&mediapresets::commands::reorder_reusable_media_presets, arg("orderedIds"), state("store"),
                 state("localiser"), state("analyticsCase"), app_handle());
}
Start select_reusable_media_presets() {
  return command(&mediapresets::commands::select_reusable_media_presets, arg("id"), state("store"), state("localiser"),
                 state("analyticsCase"), app_handle());
}
// Bound to the options store under "storage", not to the presets store that the other rows name
// "store".
Start get_media_presets_options() {
  return command(&mediapresets::commands_options::get_media_presets_options, state("storage"));
}
// Takes the pattern from the caller and binds neither a preset id nor the store, so a pattern can
// be previewed before it is saved.
Start get_output_file_name_preview() {
  return command(&mediapresets::commands::get_output_file_name_preview, arg("pattern"), state("provider"));
}

}  // namespace rows

}  // namespace quenlo::features::mediapresets
