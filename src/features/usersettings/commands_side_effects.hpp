#pragma once
// IPC command bodies of the settings that act on the system: the main
// window's always-on-top flag, the sleep prevention and launch at login.
// Each failing setter reports its failure under its own id and rejects the
// call with the error.
#include <memory>

#include "error/error.hpp"
#include "features/usersettings/service.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::usersettings::commands {

using ServicePtr = std::shared_ptr<service::Service>;

// Never fail: unset or unreadable is false.
runtime::Task<Result<bool>> get_main_window_always_on_top_enabled(ServicePtr service);
runtime::Task<Result<bool>> get_prevent_app_sleep_enabled(ServicePtr service);
// "main-window-always-on-top-update-error".
runtime::Task<Result<bool>> set_main_window_always_on_top_enabled(bool enabled, ServicePtr service);
// The inhibitor follows the new value before it is stored;
// "prevent-app-sleep-update-error".
runtime::Task<Result<bool>> set_prevent_app_sleep_enabled(bool enabled, ServicePtr service);
// The login item's state as read back; "launch-on-login-update-error".
runtime::Task<Result<bool>> set_launch_on_login_enabled(bool enabled, ServicePtr service);
// "launch-on-login-get-error".
runtime::Task<Result<bool>> get_launch_on_login_enabled(ServicePtr service);

}  // namespace quenlo::features::usersettings::commands
