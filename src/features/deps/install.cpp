/*
 * Builds the dependency stores, the provider and the downloader from the setup and registers them
 * with the app, then binds the command bodies to their argument names and managed objects.
 * install_storage has to succeed before install_provider runs, because the latter dereferences
 * both stores when it looks them up in the app's state.
 */
#include "features/deps/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/deps/commands.hpp"
#include "features/deps/downloader.hpp"
#include "features/deps/metadata_storage.hpp"
#include "features/deps/provider.hpp"
#include "features/deps/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::deps {

Result<void> install_storage(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The manifest's own store has to be registered by now, since it is dereferenced to build this
  // one.
  app.manage(std::make_shared<storage::Storage>(*remote_config_manifest::storage::Storage::managed(app)));
  // A refused table name returns here, after the dependency list store is registered but before
  // the metadata store is.
  auto metadata = TRY(metadata_storage::MetadataStorage::create(
      *app.state().get<quenlo::service::kv_store::KvDatabase>(), setup.config.store.dependencies_metadata_table_name));
  app.manage(std::make_shared<metadata_storage::MetadataStorage>(std::move(metadata)));
  return {};
}

Result<void> install_provider(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  app.manage(std::make_shared<provider::Provider>(setup.config.dependencies, *app.state().get<storage::Storage>(),
                                                  *app.state().get<metadata_storage::MetadataStorage>()));
  // Comes after the provider's registration because Provider::managed looks it up in the app's
  // state.
  app.manage(std::make_shared<downloader::Downloader>(app, provider::Provider::managed(app)));
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_dependencies() { return command(&deps::commands::get_dependencies, state("provider")); }
Start get_dependency_licences_markdown() {
  return command(&deps::commands::get_dependency_licences_markdown, arg("dependencyName"), state("provider"));
}
Start reinstall_dependencies() {
  return command(&deps::commands::reinstall_dependencies, arg("operationId"), arg("dependencyName"),
                 state("downloader"));
}

}  // namespace rows

}  // namespace quenlo::features::deps
