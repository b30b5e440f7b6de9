#pragma once
// What the clipboard writer adds to the application: its handler and its
// command.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::clipboard {

// Registers the writer over the shell's pasteboard: "clipboard-handler-init"
// when the shell has none.
Result<void> install(const corvane::install::Setup& setup);

namespace rows {
quenlo::commands::Start write_text();
}  // namespace rows

}  // namespace quenlo::features::clipboard
