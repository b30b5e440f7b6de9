/*
 * Builds the localiser over the application's key-value database and gives it to the application
 * to hold. The row functions then bind the command bodies to it through the state name
 * "localiser", adding the application handle or the "locale" argument where a body takes them.
 */
#include "features/l10n/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/l10n/commands/commands.hpp"
#include "features/l10n/localiser.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::l10n {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The database must already be in the application's state, since it is dereferenced here. When
  // creation fails, TRY returns the error before anything is managed.
  auto localiser = TRY(Localiser::create(app, *app.state().get<quenlo::service::kv_store::KvDatabase>(),
                                         setup.config.store.l10n_table_name));
  app.manage(std::make_shared<Localiser>(std::move(localiser)));
  return {};
}

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_locale() { return command(&l10n::commands::get_locale, state("localiser")); }
Start get_state() { return command(&l10n::commands::get_state, state("localiser")); }
Start get_frontend_bootstrap() {
  return command(&l10n::commands::get_frontend_bootstrap, state("localiser"), app_handle());
}
Start set_locale() { return command(&l10n::commands::set_locale, arg("locale"), state("localiser"), app_handle()); }

}  // namespace rows

}  // namespace quenlo::features::l10n
