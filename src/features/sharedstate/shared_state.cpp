#include "features/sharedstate/shared_state.hpp"

#include "corvane/config/models.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/webserver/manager.hpp"
#include "shell/app.hpp"

namespace quenlo::features::sharedstate {

Result<SharedAppState> SharedAppState::collect(const shell::App& app) {
  auto config = app.state().get<const corvane::config::models::QuenloConfig>();
  auto manager = webserver::manager::Manager::managed(app);
  const auto running = TRY(manager->runtime_config());
  auto fsproxy = app.state().get<fsproxy::RuntimeState>();
  const std::string base = "http://127.0.0.1:" + std::to_string(running.port);
  SharedAppState out;
  out.fs_proxy_server_url = base + "/" + fsproxy->endpoint;
  out.fs_proxy_secret = fsproxy->secret;
  out.embedded_web_server_url = base;
  out.mcp_server_url = base + "/mcp";
  out.output_file_custom_name_default_pattern = config->media_presets.output_file_custom_name_default_pattern;
  out.is_debug = false;
  return out;
}

runtime::Task<Result<SharedAppState>> commands::get_shared_state(shell::App& app) {
  auto state = SharedAppState::collect(app);
  if (!state) co_return fail(state.error().message());
  co_return state;
}

}  // namespace quenlo::features::sharedstate
