#pragma once
// What the extensions add to the application: their database, their stores,
// and the settings window's commands on them.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::ext {

// Registers the extensions database (opened by the initialisation task,
// which callers before it wait for), with the passphrase holder and the
// keyring registered before it.
Result<void> install_database(const corvane::install::Setup& setup);

// Registers the stores of the publishers, the variables, the scripts and the
// extensions, each on its table.
Result<void> install_storage(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_jobs_history();
quenlo::commands::Start get_jobs_history_extension_names();
quenlo::commands::Start get_debug_traces();
quenlo::commands::Start get_debug_traces_job_ids();
quenlo::commands::Start export_debug_traces();
quenlo::commands::Start get_repl_extension_job_ids();
quenlo::commands::Start get_extensions_list();
quenlo::commands::Start get_extension_variables_list();
quenlo::commands::Start get_memory_usage();
quenlo::commands::Start healthcheck_extension_executables();
quenlo::commands::Start healthcheck_all_extensions_executables();
quenlo::commands::Start apply_memory_settings();
quenlo::commands::Start show_debug_traces_window();
quenlo::commands::Start show_jobs_history_window();
quenlo::commands::Start import_extension();
quenlo::commands::Start delete_extension();
quenlo::commands::Start set_preferred_extension();
quenlo::commands::Start upsert_extension_variable_value();
quenlo::commands::Start js_repl_execute_command();
}  // namespace rows

}  // namespace quenlo::features::ext
