/*
 * Binds the update command bodies to their arguments: the app for the state, one named argument
 * for each setter, and nothing for the other two.
 */
#include "features/software_update/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/software_update/commands.hpp"

namespace quenlo::features::software_update {

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;

Start get_state() { return command(&software_update::commands::get_state, app_handle()); }
Start set_automatic_checks_enabled() {
  // The name must match the one the web UI sends; the body leaves its parameter unnamed, so the
  // compiler can't tell a mismatch.
  return command(&software_update::commands::set_automatic_checks_enabled, arg("enabled"));
}
Start set_check_interval_seconds() {
  return command(&software_update::commands::set_check_interval_seconds, arg("seconds"));
}
Start check_now() { return command(&software_update::commands::check_now); }
Start install_pending_update() { return command(&software_update::commands::install_pending_update); }

}  // namespace rows

}  // namespace quenlo::features::software_update
