/*
 * Creates the manifest store from the managed key-value database, the configured table name and
 * the configuration-change mediator, then places it in the application state. The command row
 * draws its store argument from that state.
 */
#include "features/remote_config_manifest/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "features/remote_config_manifest/commands.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::remote_config_manifest {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The database must already be managed here. A failed create returns before manage, so no store
  // is registered.
  auto manifest = TRY(storage::Storage::create(app, *app.state().get<quenlo::service::kv_store::KvDatabase>(),
                                               setup.config.store.remote_config_manifest_table_name,
                                               *corvane::config_change::Mediator::managed(app)));
  app.manage(std::make_shared<storage::Storage>(std::move(manifest)));
  return {};
}

namespace rows {

using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

// Binds the command's single parameter, under the name "storage", to managed state.
Start get_result_size_explanation_banner_config() {
  return command(&remote_config_manifest::commands::get_result_size_explanation_banner_config, state("storage"));
}

}  // namespace rows

}  // namespace quenlo::features::remote_config_manifest
