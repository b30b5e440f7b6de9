#pragma once
// What the dependencies add to the application: their stores, the provider,
// the downloader and their commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::deps {

// Registers the store of the manifest's dependency list and the metadata
// store on its table.
Result<void> install_storage(const corvane::install::Setup& setup);

// Registers the provider over the two stores, and the downloader: one busy
// flag for the bootstrap's stages, its re-checks and the reinstall command.
Result<void> install_provider(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_dependencies();
quenlo::commands::Start get_dependency_licences_markdown();
quenlo::commands::Start reinstall_dependencies();
}  // namespace rows

}  // namespace quenlo::features::deps
