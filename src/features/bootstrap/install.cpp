/*
 * Places the bootstrap's store and bootstrapper in the application's managed state and binds its
 * two commands. install_storage() must run before install_bootstrapper(), which looks up the
 * registered store; the key-value database and the downloader must be managed before the function
 * that uses them.
 */
#include "features/bootstrap/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/bootstrap/commands.hpp"
#include "features/bootstrap/delegate_critical.hpp"
#include "features/bootstrap/storage.hpp"
#include "features/deps/downloader.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::bootstrap {

Result<void> install_storage(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // TRY returns a creation error before manage() is reached, so a refused table name leaves no
  // store registered.
  app.manage(std::make_shared<storage::Storage>(TRY(storage::Storage::create(
      *app.state().get<quenlo::service::kv_store::KvDatabase>(), setup.config.store.bootstrapper_table_name))));
  return {};
}

Result<void> install_bootstrapper(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // build_delegates is passed as a function and not called here; when the delegates are built is
  // left to the bootstrapper.
  auto bootstrapper =
      std::make_shared<Bootrstrapper>(app, *app.state().get<storage::Storage>(), delegate_critical::build_delegates,
                                      *deps::downloader::Downloader::managed(app));
  // The subscription is made while the arguments are evaluated, before the task is spawned, not
  // inside the task.
  app.spawn(Bootrstrapper::watch_manifest_changes(
      *bootstrapper, corvane::config_change::subscribe_channel(*corvane::config_change::Mediator::managed(app))));
  app.manage(bootstrapper);
  return {};
}

namespace rows {

using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start initialise() { return command(&bootstrap::commands::initialise, state("bootstrapper")); }
Start open_terminal() { return command(&bootstrap::commands::open_terminal); }

}  // namespace rows

}  // namespace quenlo::features::bootstrap
