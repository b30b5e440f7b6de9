/*
 * Registers the single State that the raisers and both commands share, and binds each command's
 * parameters for the command table.
 */
#include "features/frontend_events/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "features/frontend_events/commands.hpp"
#include "features/frontend_events/state.hpp"
#include "shell/app.hpp"

namespace quenlo::features::frontend_events {

Result<void> install(const corvane::install::Setup& setup) {
  setup.app.manage(std::make_shared<State>());
  return {};
}

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_pending_ack_required_events() {
  return command(&frontend_events::commands::get_pending_ack_required_events, state("state"));
}
// The binders stand in the order of acknowledge_event's parameters: id from the call, then the
// managed queue, then the app.
Start acknowledge_event() {
  return command(&frontend_events::commands::acknowledge_event, arg("id"), state("state"), app_handle());
}

}  // namespace rows

}  // namespace quenlo::features::frontend_events
