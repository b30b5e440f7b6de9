/*
 * Puts the clipboard handler under the application's management, or returns the creation error and
 * registers nothing, and builds the row that binds write_text to its "text" argument and the
 * "handler" state.
 */
#include "features/clipboard/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/clipboard/clipboard.hpp"
#include "shell/app.hpp"

namespace quenlo::features::clipboard {

Result<void> install(const corvane::install::Setup& setup) {
  setup.app.manage(TRY(Handler::create(setup.app)));
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start write_text() { return command(&clipboard::commands::write_text, arg("text"), state("handler")); }

}  // namespace rows

}  // namespace quenlo::features::clipboard
