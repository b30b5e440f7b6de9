#pragma once
// What the analytics add to the application: their store, the client with
// its identification task, the media-presets case and their commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::analytics {

// Registers the analytics store on its table.
Result<void> install_storage(const corvane::install::Setup& setup);

// Registers the secrets redacted from every body, the client of the
// configured service (after starting its identification, with retries) and
// the media-presets case. Reads the registered main-window status.
Result<void> install_client(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start record_startup_checkpoint();
quenlo::commands::Start report_startup();
quenlo::commands::Start track_event();
}  // namespace rows

}  // namespace quenlo::features::analytics
