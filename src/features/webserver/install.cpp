/*
 * Hands the application a shared Manager, built but not started, that Manager::managed() later
 * finds by its type, and wraps two command functions as Start values.
 */
#include "features/webserver/install.hpp"

#include <memory>
#include <string>

#include "commands/wrapper/wrapper.hpp"
#include "features/webserver/commands.hpp"
#include "features/webserver/manager.hpp"
#include "shell/app.hpp"

namespace quenlo::features::webserver {

Result<void> install(const corvane::install::Setup& setup) {
  // The version becomes a string of the manager's own.
  setup.app.manage(std::make_shared<manager::Manager>(setup.app, std::string(setup.version)));
  return {};
}

namespace rows {

using quenlo::commands::command;
using quenlo::commands::Start;

Start generate_random_port() { return command(&webserver::commands::generate_random_port); }
Start generate_random_secret() { return command(&webserver::commands::generate_random_secret); }

}  // namespace rows

}  // namespace quenlo::features::webserver
