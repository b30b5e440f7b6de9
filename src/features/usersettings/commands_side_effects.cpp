/*
 * Turns calls about three system-facing settings into tasks that yield a Result<bool>. The public
 * functions are not coroutines themselves: each one builds a task from the service or the
 * launch-at-login module and hands it back. Work that can fail runs through reported, which sees
 * the error before the caller does, while the two plain reads run through answer because they have
 * no error to carry.
 */
#include "features/usersettings/commands_side_effects.hpp"

#include <string>
#include <utility>

#include "features/usersettings/launch_at_login.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings::commands {

namespace {

// Passes the answer through; a failure is reported under `id` first.
runtime::Task<Result<bool>> reported(shell::App& app, std::string id, runtime::Task<Result<bool>> operation) {
  // The frame holds app only by reference, so the app has to outlive this task; id and operation
  // belong to the frame.
  Result<bool> done = co_await std::move(operation);
  if (!done) app.report_error(id, done.error());
  co_return done;
}

// Lifts a plain bool into a successful Result, so these getters share the return type of the
// fallible ones.
runtime::Task<Result<bool>> answer(runtime::Task<bool> read) { co_return co_await std::move(read); }

runtime::Task<Result<bool>> set_prevent_app_sleep(prevent_app_sleep::Service member, bool enabled) {
  // A failure leaves here and reaches reported; success carries no value, so the requested one is
  // echoed.
  CO_TRY_VOID(co_await prevent_app_sleep::set_enabled(std::move(member), enabled));
  co_return enabled;
}

}  // namespace

runtime::Task<Result<bool>> get_main_window_always_on_top_enabled(ServicePtr service) {
  return answer(service->get_main_window_always_on_top_enabled());
}

runtime::Task<Result<bool>> get_prevent_app_sleep_enabled(ServicePtr service) {
  return answer(service->get_prevent_app_sleep_enabled());
}

runtime::Task<Result<bool>> set_main_window_always_on_top_enabled(bool enabled, ServicePtr service) {
  return reported(service->app(), "main-window-always-on-top-update-error",
                  service->set_main_window_always_on_top_enabled(enabled));
}

runtime::Task<Result<bool>> set_prevent_app_sleep_enabled(bool enabled, ServicePtr service) {
  return reported(service->app(), "prevent-app-sleep-update-error",
                  set_prevent_app_sleep(service->prevent_app_sleep(), enabled));
}

runtime::Task<Result<bool>> set_launch_on_login_enabled(bool enabled, ServicePtr service) {
  return reported(service->app(), "launch-on-login-update-error",
                  launch_at_login::set_launch_at_login_enabled(service->launch_at_login_app(), enabled));
}

runtime::Task<Result<bool>> get_launch_on_login_enabled(ServicePtr service) {
  return reported(service->app(), "launch-on-login-get-error",
                  launch_at_login::is_launch_at_login_enabled(service->launch_at_login_app()));
}

}  // namespace quenlo::features::usersettings::commands
