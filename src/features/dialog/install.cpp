/*
 * Binds the dialog coroutines to commands; the sources after each function pointer are listed in
 * the order of its parameters, so a changed signature needs the same change here.
 */
#include "features/dialog/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/dialog/commands.hpp"
#include "shell/dialogs.hpp"

namespace quenlo::features::dialog::rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;
using quenlo::commands::window_label;

Start open() { return command(&dialog::commands::open, window_label(), arg("options"), state("dialogs")); }
Start pick_files_or_folders() {
  return command(&dialog::commands::pick_files_or_folders, window_label(), state("dialogs"));
}

}  // namespace quenlo::features::dialog::rows
