#pragma once
// What the completion notifications add to the application: their commands.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::medianotifications {

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_mode();
quenlo::commands::Start set_mode();
}  // namespace rows

}  // namespace quenlo::features::medianotifications
