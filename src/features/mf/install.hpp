#pragma once
// What the media files add to the application: the automation API's routes,
// the output-file provider, the media-files handler with its tasks, and
// their commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::mf {

// Hands the automation API's routes, served while the HTTP API is on, to
// the registered local server.
Result<void> install_http_api(const corvane::install::Setup& setup);

// Registers the output-file provider over the presets and user-settings stores.
Result<void> install_output_files(const corvane::install::Setup& setup);

// Registers the media-files handler and starts the tasks that follow its
// popover notices and the engine's notifications (files handed over before
// the start-up has run wait for it); then the engine's state, for the debug
// tools that reach the retained extension instances.
Result<void> install_handler(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start force_request_media_files_state();
quenlo::commands::Start handle_files();
quenlo::commands::Start trigger_processing();
quenlo::commands::Start cancel_single_file();
quenlo::commands::Start cancel_all_files();
quenlo::commands::Start set_media_presets_override();
quenlo::commands::Start get_file_media_presets();
quenlo::commands::Start set_file_media_presets();
quenlo::commands::Start get_file_output_directory();
quenlo::commands::Start set_file_output_directory();
quenlo::commands::Start get_file_output_filename();
quenlo::commands::Start set_file_output_filename();
quenlo::commands::Start get_file_input_file_behaviour();
quenlo::commands::Start set_file_input_file_behaviour();
quenlo::commands::Start get_file_enable_copy_fs_metadata();
quenlo::commands::Start set_file_enable_copy_fs_metadata();
quenlo::commands::Start has_file_processing_settings_override();
quenlo::commands::Start reset_file_processing_settings();
}  // namespace rows

}  // namespace quenlo::features::mf
