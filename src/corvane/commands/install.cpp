/*
 * Binds each file-system command body to its argument names for the command table. The entries
 * follow the order of the body's parameters in fs.hpp, with the app handle last.
 */
#include "corvane/commands/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "corvane/commands/fs.hpp"

namespace quenlo::corvane::commands {

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;

Start fs_mkdir() { return command(&corvane::commands::fs_mkdir, arg("path"), arg("recursive"), app_handle()); }
Start fs_remove() { return command(&corvane::commands::fs_remove, arg("path"), arg("recursive"), app_handle()); }
Start fs_read_dir() { return command(&corvane::commands::fs_read_dir, arg("path"), app_handle()); }

}  // namespace rows

}  // namespace quenlo::corvane::commands
