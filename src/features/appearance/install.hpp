#pragma once
// What the window appearance adds to the application: its commands.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::appearance {

namespace rows {
quenlo::commands::Start update_window_tint_color();
quenlo::commands::Start update_windows_caption_overlay_region();
}  // namespace rows

}  // namespace quenlo::features::appearance
