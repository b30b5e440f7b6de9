#pragma once
// The web UI's locale commands.
#include <memory>
#include <string>

#include "error/error.hpp"
#include "features/l10n/locale/locale.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::l10n::commands {

using LocaliserState = std::shared_ptr<Localiser>;

runtime::Task<Result<std::string>> get_locale(LocaliserState localiser);
runtime::Task<Result<StateChangedEvent>> get_state(LocaliserState localiser);
// The web UI's texts and the locale state; rebuilt first when no snapshot
// exists yet.
runtime::Task<Result<FrontendBootstrapPayload>> get_frontend_bootstrap(LocaliserState localiser, shell::App& app);
// Stores the user's choice (normalised; blank is the default locale),
// refreshes, tells the web UI and the other features, and identifies again.
runtime::Task<Result<StateChangedEvent>> set_locale(std::string locale, LocaliserState localiser, shell::App& app);

}  // namespace quenlo::features::l10n::commands
