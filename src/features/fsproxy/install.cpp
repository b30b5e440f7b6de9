/*
 * Sets up the file proxy in two steps: a freshly generated state shared through the app, then its
 * routes on the web server.
 */
#include "features/fsproxy/install.hpp"

#include <memory>

#include "features/analytics/client/redacted_secrets.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/fsproxy/serve/proxy.hpp"
#include "features/webserver/manager.hpp"
#include "shell/app.hpp"

namespace quenlo::features::fsproxy {

Result<void> install_state(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  auto state = std::make_shared<RuntimeState>(RuntimeState::generate());
  // The secret is listed for redaction before the state is registered, so whoever obtains the
  // state finds it listed.
  app.state().get<analytics::client::RedactedSecrets>()->add(state->secret);
  app.manage(state);
  return {};
}

Result<void> install_routes(const corvane::install::Setup& setup) {
  webserver::manager::Manager::managed(setup.app)->add_router(&build_router);
  return {};
}

}  // namespace quenlo::features::fsproxy
