/*
 * Binds the appearance commands to the functions that run them. The entries after each function
 * follow its parameter order, with app_handle() in the place of the application, so a reordered
 * signature needs its row reordered too.
 */
#include "features/appearance/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/appearance/appearance.hpp"

namespace quenlo::features::appearance {

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;

Start update_window_tint_color() {
  return command(&appearance::commands::update_window_tint_color, arg("color"), app_handle());
}
Start update_windows_caption_overlay_region() {
  return command(&appearance::commands::update_windows_caption_overlay_region, arg("label"), arg("region"));
}

}  // namespace rows

}  // namespace quenlo::features::appearance
