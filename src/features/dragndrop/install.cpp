/*
 * Binds the change-count sync handler to its command row; the app handle is the handler's only
 * parameter.
 */
#include "features/dragndrop/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/dragndrop/manager.hpp"

namespace quenlo::features::dragndrop::rows {

using quenlo::commands::app_handle;
using quenlo::commands::command;
using quenlo::commands::Start;

Start sync_current_change_count() { return command(&dragndrop::commands::sync_current_change_count, app_handle()); }

}  // namespace quenlo::features::dragndrop::rows
