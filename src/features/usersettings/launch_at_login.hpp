#pragma once
// Launch at login: the shell's plugin keeps the login item (an autostart
// entry that passes its fixed arguments); the program keeps no record of its
// own, so every read asks the plugin.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/autostart.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings::launch_at_login {

inline constexpr std::string_view kPluginName = "autostart";
inline constexpr std::string_view kEntryName = "com.quenlo.desktop";

// The plugin: registers its manager, which starts the program with `args`.
shell::Plugin plugin(std::vector<std::string> args);
// The manager the plugin registered; stops the process when there is none.
std::shared_ptr<platform::Autostart> launch_at_login_manager(shell::App& app);

// Whether the login item is on; a failure: "launch-on-login-is-enabled " and
// the plugin's text.
runtime::Task<Result<bool>> is_launch_at_login_enabled(shell::App& app);
// Switches the item and answers the state read back. A failure:
// "launch-on-login-enable " or "launch-on-login-disable " and the plugin's text.
runtime::Task<Result<bool>> set_launch_at_login_enabled(shell::App& app, bool enabled);

}  // namespace quenlo::features::usersettings::launch_at_login
