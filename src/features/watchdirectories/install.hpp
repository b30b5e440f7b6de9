#pragma once
// What the watched directories add to the application: the store of their
// settings, the handler with its events task, and their commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::watchdirectories {

// Registers the store of the directories' own settings.
Result<void> install_storage(const corvane::install::Setup& setup);

// Registers the handler over the registered media-files handler and starts
// its events task, which lives for the whole run.
Result<void> install_handler(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_media_presets();
quenlo::commands::Start set_media_presets();
quenlo::commands::Start get_output_directory();
quenlo::commands::Start set_output_directory();
quenlo::commands::Start get_output_filename();
quenlo::commands::Start set_output_filename();
quenlo::commands::Start get_input_file_behaviour();
quenlo::commands::Start set_input_file_behaviour();
quenlo::commands::Start get_enable_copy_fs_metadata();
quenlo::commands::Start set_enable_copy_fs_metadata();
quenlo::commands::Start has_directory_settings();
quenlo::commands::Start reset_directory_settings();
}  // namespace rows

}  // namespace quenlo::features::watchdirectories
