#pragma once
// What the About view adds to the application: the store of the licences
// text and the view's commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::about {

// Registers the about store on its table.
Result<void> install(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_config();
quenlo::commands::Start get_licences_markdown();
quenlo::commands::Start save_licences_markdown();
}  // namespace rows

}  // namespace quenlo::features::about
