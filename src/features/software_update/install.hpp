#pragma once
// What the software update adds to the application: its commands.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::software_update {

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_state();
quenlo::commands::Start set_automatic_checks_enabled();
quenlo::commands::Start set_check_interval_seconds();
quenlo::commands::Start check_now();
quenlo::commands::Start install_pending_update();
}  // namespace rows

}  // namespace quenlo::features::software_update
