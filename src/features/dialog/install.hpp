#pragma once
// What the open panels add to the application: their command rows.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::dialog::rows {

quenlo::commands::Start open();
quenlo::commands::Start pick_files_or_folders();

}  // namespace quenlo::features::dialog::rows
