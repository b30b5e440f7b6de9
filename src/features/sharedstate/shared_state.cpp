/*
 * Gathers the local URLs, the proxy secret and a file-name pattern for the web UI. The command
 * passes its bound objects to the three-argument collect; the one-argument form takes the same
 * objects from the app's state and calls it as well. The port is asked of the manager on each
 * call, so an answer holds for the server running at that moment.
 */
#include "features/sharedstate/shared_state.hpp"

#include "corvane/config/models.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/webserver/manager.hpp"
#include "shell/app.hpp"

namespace quenlo::features::sharedstate {

Result<SharedAppState> SharedAppState::collect(const shell::App& app) {
  // All three objects must be managed before this call, as they are dereferenced at once.
  return collect(*app.state().get<const corvane::config::models::QuenloConfig>(),
                 *webserver::manager::Manager::managed(app), *app.state().get<fsproxy::RuntimeState>());
}

Result<SharedAppState> SharedAppState::collect(const corvane::config::models::QuenloConfig& config,
                                               const webserver::manager::Manager& manager,
                                               const fsproxy::RuntimeState& fsproxy) {
  const auto running = TRY(manager.runtime_config());
  const std::string base = "http://127.0.0.1:" + std::to_string(running.port);
  SharedAppState out;
  // The "/" is added here, so the endpoint comes without one: port 8080 and "internal/x" end in
  // ":8080/internal/x".
  out.fs_proxy_server_url = base + "/" + fsproxy.endpoint;
  out.fs_proxy_secret = fsproxy.secret;
  out.embedded_web_server_url = base;
  out.mcp_server_url = base + "/mcp";
  out.output_file_custom_name_default_pattern = config.media_presets.output_file_custom_name_default_pattern;
  out.is_debug = false;
  return out;
}

runtime::Task<Result<SharedAppState>> commands::get_shared_state(
    std::shared_ptr<const corvane::config::models::QuenloConfig> config,
    std::shared_ptr<webserver::manager::Manager> manager, std::shared_ptr<fsproxy::RuntimeState> fsproxy) {
  auto state = SharedAppState::collect(*config, *manager, *fsproxy);
  if (!state) co_return fail(state.error().message());
  co_return state;
}

}  // namespace quenlo::features::sharedstate
