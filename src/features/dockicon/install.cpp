/*
 * Binds the two dock-icon handlers to command rows, naming where each handler parameter comes
 * from.
 */
#include "features/dockicon/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/dockicon/dockicon.hpp"

namespace quenlo::features::dockicon {

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;

Start get_show_dock_icon() { return command(&dockicon::commands::get_show_dock_icon, app_handle()); }
Start set_show_dock_icon() {
  // The sources follow the handler's parameters in order: the boolean first, then the app.
  return command(&dockicon::commands::set_show_dock_icon, arg("showDockIcon"), app_handle());
}

}  // namespace rows

}  // namespace quenlo::features::dockicon
