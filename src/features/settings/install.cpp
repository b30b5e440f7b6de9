/*
 * Binds the settings window's two command bodies to the arguments they run with, giving a Start
 * for each that the command table can hold.
 */
#include "features/settings/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/deps/downloader.hpp"
#include "features/mf/handler.hpp"
#include "features/settings/commands.hpp"
#include "service/secure_storage/secure_storage.hpp"

namespace quenlo::features::settings {

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start show_settings_window() {
  return command(&settings::commands::show_settings_window, arg("page"), state("config"), app_handle());
}
Start remove_all_data_and_quit() {
  // Besides the config, this command takes the downloader, the handler and the secure storage from
  // the managed state, so all of them must be managed there.
  return command(&settings::commands::remove_all_data_and_quit_command, state("config"), state("downloader"),
                 state("handler"), state("secure_storage"), app_handle());
}

}  // namespace rows

}  // namespace quenlo::features::settings
