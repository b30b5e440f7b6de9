#pragma once
// What the media presets add to the application: their store, the store of
// their options, and their commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::mediapresets {

// Registers the presets store on its table and the options store.
Result<void> install(const corvane::install::Setup& setup);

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
quenlo::commands::Start get_reusable_media_presets_state();
quenlo::commands::Start get_popover_reusable_media_presets_id();
quenlo::commands::Start set_popover_reusable_media_presets_id();
quenlo::commands::Start create_reusable_media_presets();
quenlo::commands::Start duplicate_reusable_media_presets();
quenlo::commands::Start rename_reusable_media_presets();
quenlo::commands::Start delete_reusable_media_presets();
quenlo::commands::Start reset_reusable_media_presets();
quenlo::commands::Start reorder_reusable_media_presets();
quenlo::commands::Start select_reusable_media_presets();
quenlo::commands::Start get_media_presets_options();
quenlo::commands::Start get_output_file_name_preview();
}  // namespace rows

}  // namespace quenlo::features::mediapresets
