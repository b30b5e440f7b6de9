#pragma once
// The settings feature's commands: open the settings window at a page, and
// remove all of the user's data and quit.
#include <memory>
#include <optional>
#include <string>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/deps/fwd.hpp"
#include "features/mf/fwd.hpp"
#include "platform/autostart.hpp"
#include "runtime/task.hpp"
#include "service/secure_storage/fwd.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::settings::commands {

// Without a page: the "general" page, never rejecting. With one: rejects
// with "show-settings-page-command" when the window work cannot be handed over.
runtime::Task<Result<void>> show_settings_window(std::optional<std::string> page,
                                                 std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                                                 shell::App& app);

// What the clean-up works with.
struct RemoveAllData {
  std::shared_ptr<const corvane::config::models::QuenloConfig> config;
  std::shared_ptr<deps::downloader::Downloader> downloader;
  std::shared_ptr<mf::Handler> handler;  // none: no media queue to clear
  std::shared_ptr<service::secure_storage::SecureStorage> secure_storage;
  // The id naming the script and its marker; a new random one when empty.
  std::string id{};
  // The login item's manager; none: no entry to remove.
  std::shared_ptr<platform::Autostart> autostart{};
};

// Every step in order; the first failure is reported as
// "settings-remove-all-data-error" and answered. On success the
// application ends 250 ms later.
runtime::Task<Result<bool>> remove_all_data_and_quit(shell::App& app, RemoveAllData with);
runtime::Task<Result<bool>> remove_all_data_and_quit_command(
    std::shared_ptr<const corvane::config::models::QuenloConfig> config,
    std::shared_ptr<deps::downloader::Downloader> downloader, std::shared_ptr<mf::Handler> handler,
    std::shared_ptr<service::secure_storage::SecureStorage> secure_storage, shell::App& app);

}  // namespace quenlo::features::settings::commands
