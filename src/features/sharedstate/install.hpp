#pragma once
// What the shared state adds to the application: the command that reads it.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::sharedstate {

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_shared_state();
}  // namespace rows

}  // namespace quenlo::features::sharedstate
