/*
 * Connects the extensions feature to the application: it creates the database and the stores,
 * registers them with app.manage, and builds the rows of the command table. Both install functions
 * take services that were registered earlier out of the app, so those must be in place first. Each
 * row ties a handler function to the sources of its parameters: named request arguments, named
 * state, the window label or the app handle.
 */
#include "features/ext/install.hpp"

#include <memory>
#include <string_view>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/deps/provider.hpp"
#include "features/ext/management/commands.hpp"
#include "features/ext/management/debug_tools.hpp"
#include "features/ext/commands/traces_export.hpp"
#include "features/ext/management/windows.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"
#include "shell/dialogs.hpp"

namespace quenlo::features::ext {

Result<void> install_database(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // Holds the app by reference, so the app must live for as long as the database may report errors
  // through this.
  auto report_error = [&app](std::string_view id, const Error& e) { app.report_error(id, e); };
  // The key holder is dereferenced here, so it must have been registered before this runs, while
  // the secure storage is passed on just as get returns it. A failed create leaves the function
  // before anything is registered.
  auto database = TRY(sql::Database::create(
      setup.config.database.extensions_file_name, setup.config.logging.level,
      {.passphrase = *app.state().get<quenlo::service::sql::encryption_key::DatabaseEncryptionKey>(),
       .secure_storage = app.state().get<quenlo::service::secure_storage::SecureStorage>(),
       .report_error = report_error}));
  auto shared = std::make_shared<sql::Database>(std::move(database));
  // Called before app.manage, so that nobody can fetch the database from the app before it has
  // been told to expect its initialisation.
  shared->expect_initialisation();
  app.manage(shared);
  return {};
}

Result<void> install_storage(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // Must have been registered earlier, since the result is dereferenced at once. The publishers,
  // variables and extensions stores are all created on this one database.
  const auto& kv = *app.state().get<quenlo::service::kv_store::KvDatabase>();
  const auto& cfg = setup.config;
  // Each store is registered as soon as it exists, so when a later create fails, the function
  // returns the error with the earlier stores already registered.
  auto publishers = std::make_shared<storage_publishers::Storage>(
      TRY(storage_publishers::Storage::create(kv, cfg.store.extensions_publishers_table_name)));
  app.manage(publishers);
  auto variables = std::make_shared<storage_variables::Storage>(
      TRY(storage_variables::Storage::create(kv, cfg.store.extensions_variables_table_name)));
  app.manage(variables);
  // The scripts store takes no table name: it is built on the remote config manifest storage,
  // which has to be registered before this.
  auto scripts = std::make_shared<storage_js::Storage>(remote_config_manifest::storage::Storage::managed(app));
  app.manage(scripts);
  // Comes last because it shares ownership of the publishers, variables and scripts stores made
  // above and also needs the user settings storage. It is given two table names, one for the
  // extensions and one for their remote state.
  auto extensions = TRY(
      storage::Storage::create(app, kv, cfg.store.extensions_table_name, cfg.store.extensions_remote_state_table_name,
                               {publishers, usersettings::storage::Storage::managed(app), variables, scripts}));
  app.manage(std::make_shared<storage::Storage>(std::move(extensions)));
  return {};
}

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;
using quenlo::commands::window_label;

// The sources stand in the order of the handler's parameters, here and in the rows below, so a
// change to a handler's signature needs the same change in its row.
Start get_jobs_history() {
  return command(&ext::management::debug_tools::get_jobs_history, arg("offset"), arg("limit"), arg("extensionName"),
                 state("database"));
}
Start get_jobs_history_extension_names() {
  return command(&ext::management::debug_tools::get_jobs_history_extension_names, state("database"));
}
Start get_debug_traces() {
  return command(&ext::management::debug_tools::get_debug_traces, arg("jobId"), arg("type"), arg("level"),
                 arg("afterTimestamp"), arg("afterId"), state("database"));
}
Start get_debug_traces_job_ids() {
  return command(&ext::management::debug_tools::get_debug_traces_job_ids, state("database"));
}
// The only row that binds the window label and the dialogs; its handler lives in ext::commands,
// not under management.
Start export_debug_traces() {
  return command(&ext::commands::export_debug_traces, arg("scope"), arg("jobId"), window_label(), state("database"),
                 state("dialogs"), app_handle());
}
// Works on the engine and not on the database, as do the memory rows and js_repl_execute_command.
Start get_repl_extension_job_ids() {
  return command(&ext::management::debug_tools::get_repl_extension_job_ids, state("engine"));
}
// Takes no request arguments: everything the handler gets comes from state and the app handle.
Start get_extensions_list() {
  return command(&ext::management::commands::get_extensions_list, state("storage"), state("dependenciesProvider"),
                 state("publishersStorage"), state("userSettings"), state("config"), app_handle());
}
Start get_extension_variables_list() {
  return command(&ext::management::commands::get_extension_variables_list, state("storage"), state("variablesStorage"),
                 app_handle());
}
Start get_memory_usage() {
  return command(&ext::management::debug_tools::get_memory_usage, state("engine"), app_handle());
}
// Checks one executable, named by the extension and the executable id; the row after it needs
// neither argument because it covers all extensions.
Start healthcheck_extension_executables() {
  return command(&ext::management::commands::healthcheck_extension_executables, arg("extensionName"),
                 arg("executableId"), state("storage"), app_handle());
}
Start healthcheck_all_extensions_executables() {
  return command(&ext::management::commands::healthcheck_all_extensions_executables, state("storage"), app_handle());
}
// The handler's name ends in _command while the row's does not, and the same goes for
// show_debug_traces_window.
Start apply_memory_settings() {
  return command(&ext::management::debug_tools::apply_memory_settings_command, arg("params"), state("engine"),
                 app_handle());
}
Start show_debug_traces_window() {
  return command(&ext::management::windows::show_debug_traces_window_command, arg("jobId"), app_handle());
}
Start show_jobs_history_window() {
  return command(&ext::management::windows::show_jobs_history_window, arg("extensionName"), app_handle());
}
// Binds the same state as get_extensions_list except for the dependencies provider, with two
// request arguments in front.
Start import_extension() {
  return command(&ext::management::commands::import_extension, arg("source"), arg("bypass"), state("storage"),
                 state("publishersStorage"), state("userSettings"), state("config"), app_handle());
}
// Unlike the import, this also binds the database.
Start delete_extension() {
  return command(&ext::management::commands::delete_extension, arg("extensionName"), state("storage"),
                 state("database"), app_handle());
}
Start set_preferred_extension() {
  return command(&ext::management::commands::set_preferred_extension, arg("extensionName"), state("storage"),
                 state("userSettings"), app_handle());
}
// Uses the same two stores as get_extension_variables_list; the first two arguments say which
// variable the value belongs to.
Start upsert_extension_variable_value() {
  return command(&ext::management::commands::upsert_extension_variable_value, arg("extensionName"), arg("variableName"),
                 arg("value"), state("storage"), state("variablesStorage"), app_handle());
}
// Binds only the engine as state and no app handle; jobId picks the job whose instance the command
// is meant for.
Start js_repl_execute_command() {
  return command(&ext::management::debug_tools::js_repl_execute_command, arg("jobId"), arg("command"), state("engine"));
}

}  // namespace rows

}  // namespace quenlo::features::ext
