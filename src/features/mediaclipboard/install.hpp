#pragma once
// What the media clipboard adds to the application: its handler, the paste
// command and the settings of outputs copied to the clipboard.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::mediaclipboard {

// After the clipboard writer, the media-files handler and the user settings.
Result<void> install(const corvane::install::Setup& setup);

namespace rows {
quenlo::commands::Start get_enabled();
quenlo::commands::Start set_enabled();
quenlo::commands::Start get_clipboard_source_output_files_to_clipboard_on_complete_enabled();
quenlo::commands::Start set_clipboard_source_output_files_to_clipboard_on_complete_enabled();
quenlo::commands::Start get_clipboard_auto_compression_enabled();
quenlo::commands::Start set_clipboard_auto_compression_enabled();
// Answers null at once, on the main thread, and pastes on the runtime.
quenlo::commands::Start handle_paste();
}  // namespace rows

}  // namespace quenlo::features::mediaclipboard
