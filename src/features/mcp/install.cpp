/*
 * Registers the MCP routes with the application's managed web server, passes the setup's version
 * to their builder and returns success.
 */
#include "features/mcp/install.hpp"

#include <string>

#include "features/mcp/transport.hpp"
#include "features/webserver/manager.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mcp {

Result<void> install(const corvane::install::Setup& setup) {
  webserver::manager::Manager::managed(setup.app)->add_router(router_builder(std::string(setup.version)));
  return {};
}

}  // namespace quenlo::features::mcp
