#pragma once
// What the dock-icon setting adds to the application: its commands.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::dockicon {

namespace rows {
quenlo::commands::Start get_show_dock_icon();
quenlo::commands::Start set_show_dock_icon();
}  // namespace rows

}  // namespace quenlo::features::dockicon
