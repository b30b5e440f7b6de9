#pragma once
// The drag-and-drop feature's command row.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::dragndrop::rows {
quenlo::commands::Start sync_current_change_count();
}  // namespace quenlo::features::dragndrop::rows
