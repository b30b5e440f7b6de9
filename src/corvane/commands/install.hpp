#pragma once
// What the file-system commands of the web UI add to the application: their
// rows of the command table.
#include "commands/wrapper/start.hpp"

namespace quenlo::corvane::commands {

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start fs_mkdir();
quenlo::commands::Start fs_remove();
quenlo::commands::Start fs_read_dir();
}  // namespace rows

}  // namespace quenlo::corvane::commands
