/*
 * Puts the platform's autostart manager behind asynchronous calls. The plugin registers one
 * manager as application state when it is set up, and each later read or change fetches that
 * manager and runs its call on a blocking thread. The plugin's setup therefore has to run before
 * either operation is used.
 */
#include "features/usersettings/launch_at_login.hpp"

#include <utility>

#include "runtime/runtime.hpp"

namespace quenlo::features::usersettings::launch_at_login {

namespace {

// The plugin's failure under `prefix`, as one message.
Error prefixed(std::string_view prefix, const Error& error) { return Error::msg(std::string(prefix) + error.message()); }

}  // namespace

shell::Plugin plugin(std::vector<std::string> args) {
  // The lambda is not mutable, so its captured arguments are const and are copied into the
  // manager, which leaves the plugin's own list intact.
  return shell::Plugin{std::string(kPluginName), [args = std::move(args)](shell::App& app) -> Result<void> {
                         app.manage(std::make_shared<platform::Autostart>(std::string(kEntryName), args));
                         return {};
                       }};
}

std::shared_ptr<platform::Autostart> launch_at_login_manager(shell::App& app) {
  return app.state().get<platform::Autostart>();
}

runtime::Task<Result<bool>> is_launch_at_login_enabled(shell::App& app) {
  auto manager = launch_at_login_manager(app);
  // Capturing the shared pointer by value keeps the manager alive until the blocking thread is
  // done with it.
  auto read = [manager] { return manager->is_enabled(); };
  Result<bool> enabled = co_await runtime::spawn_blocking(std::move(read));
  if (!enabled) co_return fail(prefixed("launch-on-login-is-enabled ", enabled.error()));
  co_return enabled;
}

runtime::Task<Result<bool>> set_launch_at_login_enabled(shell::App& app, bool enabled) {
  auto manager = launch_at_login_manager(app);
  auto change = [manager, enabled] { return enabled ? manager->enable() : manager->disable(); };
  Result<void> changed = co_await runtime::spawn_blocking(std::move(change));
  if (!changed)
    co_return fail(prefixed(enabled ? "launch-on-login-enable " : "launch-on-login-disable ", changed.error()));
  // By now the switch has taken effect, so an error from this read carries the is-enabled prefix
  // and does not mean that the change was refused.
  co_return co_await is_launch_at_login_enabled(app);
}

}  // namespace quenlo::features::usersettings::launch_at_login
