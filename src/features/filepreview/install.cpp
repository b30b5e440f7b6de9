/*
 * Binds the preview command to the web UI's fileId and trim arguments and to the application
 * handle, in the order of the command's parameters.
 */
#include "features/filepreview/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/filepreview/commands.hpp"

namespace quenlo::features::filepreview {

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;

Start show_window() { return command(&filepreview::commands::show_window, arg("fileId"), arg("trim"), app_handle()); }

}  // namespace rows

}  // namespace quenlo::features::filepreview
