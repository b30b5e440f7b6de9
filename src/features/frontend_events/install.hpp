#pragma once
// What the acknowledgement-required events add to the application: the list
// of pending events and the commands that read and acknowledge it.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::frontend_events {

// Registers the empty list of pending events.
Result<void> install(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_pending_ack_required_events();
quenlo::commands::Start acknowledge_event();
}  // namespace rows

}  // namespace quenlo::features::frontend_events
