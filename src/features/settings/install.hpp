#pragma once
// What the settings window adds to the application: its commands.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::settings {

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start show_settings_window();
quenlo::commands::Start remove_all_data_and_quit();
}  // namespace rows

}  // namespace quenlo::features::settings
