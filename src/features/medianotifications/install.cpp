/*
 * Builds the command table rows for reading and setting the notification mode, tying each command
 * body to the names its parameters come from.
 */
#include "features/medianotifications/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/medianotifications/medianotifications.hpp"
#include "features/usersettings/service.hpp"

namespace quenlo::features::medianotifications {

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_mode() { return command(&medianotifications::commands::get_mode, state("handler")); }
// The bindings follow set_mode's parameter order; that body finds the notification handler through
// the service's app.
Start set_mode() { return command(&medianotifications::commands::set_mode, arg("mode"), state("service")); }

}  // namespace rows

}  // namespace quenlo::features::medianotifications
