#pragma once
// What the localisation adds to the application: the localiser and its
// commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::l10n {

// Registers the localiser on its table; the initialisation task starts it.
Result<void> install(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_locale();
quenlo::commands::Start get_state();
quenlo::commands::Start get_frontend_bootstrap();
quenlo::commands::Start set_locale();
}  // namespace rows

}  // namespace quenlo::features::l10n
