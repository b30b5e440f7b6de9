/*
 * Builds the about store from the setup's app and configuration, hands it to the app as managed
 * state, and describes the view's commands as rows that tie each command body to its named
 * arguments and states.
 */
#include "features/about/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/about/commands.hpp"
#include "features/about/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"
#include "shell/dialogs.hpp"

namespace quenlo::features::about {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The database and the manifest store are dereferenced at once, so the app has to manage both
  // before this runs. TRY leaves before manage is reached, so a refused table name registers no
  // store.
  app.manage(std::make_shared<storage::Storage>(TRY(storage::Storage::create(
      app, *app.state().get<quenlo::service::kv_store::KvDatabase>(), setup.config.store.about_table_name,
      *remote_config_manifest::storage::Storage::managed(app), setup.config))));
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_config() { return command(&about::commands::get_config, state("store")); }
Start get_licences_markdown() { return command(&about::commands::get_licences_markdown, state("store")); }
Start save_licences_markdown() {
  return command(&about::commands::save_licences_markdown, arg("markdown"), arg("fileName"), state("store"),
                 state("dialogs"));
}

}  // namespace rows

}  // namespace quenlo::features::about
