#pragma once
// What the remote configuration manifest adds to the application: its store
// and the command that reads the result-size banner's configuration.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::remote_config_manifest {

// Registers the manifest store on its table, subscribed to the
// configuration-change mediator registered before it.
Result<void> install(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_result_size_explanation_banner_config();
}  // namespace rows

}  // namespace quenlo::features::remote_config_manifest
