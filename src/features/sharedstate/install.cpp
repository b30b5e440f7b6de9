/*
 * Binds the shared-state command to the three managed objects it reads.
 */
#include "features/sharedstate/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/sharedstate/shared_state.hpp"
#include "features/webserver/manager.hpp"

namespace quenlo::features::sharedstate {

namespace rows {

using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_shared_state() {
  // The states stand in the order of the body's parameters: config, manager, fsproxy. A change to
  // that signature must be made here too.
  return command(&sharedstate::commands::get_shared_state, state("config"), state("manager"), state("fsproxy"));
}

}  // namespace rows

}  // namespace quenlo::features::sharedstate
