#pragma once
// The About view's commands: the about section (items hidden from the view
// left out), the licences text, and saving that text where the user picks.
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "features/about/fwd.hpp"
#include "features/remote_config_manifest/models.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::about::commands {

// Items whose include_in_about is false are dropped; the order is kept.
remote_config_manifest::AboutRemoteConfig about_view_items(remote_config_manifest::AboutRemoteConfig config);

runtime::Task<Result<remote_config_manifest::AboutRemoteConfig>> get_config(std::shared_ptr<storage::Storage> store);
runtime::Task<Result<std::string>> get_licences_markdown(std::shared_ptr<storage::Storage> store);
// True when the file was written, false when the user cancelled the dialog.
runtime::Task<Result<bool>> save_licences_markdown(std::optional<std::string> markdown,
                                                   std::optional<std::string> file_name,
                                                   std::shared_ptr<storage::Storage> store,
                                                   std::shared_ptr<shell::Dialogs> dialogs);

}  // namespace quenlo::features::about::commands
