#pragma once
// What the bootstrap adds to the application: its store, the bootstrapper
// with its manifest-changes task, and its commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::bootstrap {

// Registers the bootstrap store on its table.
Result<void> install_storage(const corvane::install::Setup& setup);

// Registers the bootstrapper over the registered downloader and starts its
// task that re-checks the dependencies whenever the manifest's list changes.
Result<void> install_bootstrapper(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start initialise();
quenlo::commands::Start open_terminal();
}  // namespace rows

}  // namespace quenlo::features::bootstrap
