#pragma once
// The web UI's commands that read and change one file's own processing
// settings (output directory, output name, input-file behaviour, metadata
// copy), and the steps they share with the file presets commands.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf {

// The file record, or "media-file-not-found {id}".
Result<MediaFile> require_file(const Handler& handler, std::string_view id);
// Fails with "media-file-settings-not-editable-while-processing {id}" while
// the file's job is pending or running.
Result<void> ensure_settings_editable(const Handler& handler, std::string_view id);
// Whether the file follows the popover's reusable preset rather than the
// selected one.
bool follows_popover_preset(const MediaFile& file);
// The settings the file gets without its own override: its source's half
// whole when present, else the reusable preset's.
runtime::Task<Result<CurrentFileParams>> get_file_baseline_params(std::shared_ptr<Handler> handler, MediaFile file);
// Member by member the file's own half, else the baseline.
runtime::Task<Result<CurrentFileParams>> get_file_effective_params(std::shared_ptr<Handler> handler,
                                                                   std::string file_id);

}  // namespace quenlo::features::mf

namespace quenlo::features::mf::commands {

using HandlerPtr = std::shared_ptr<Handler>;

runtime::Task<Result<OutputFileDirectoryParams>> get_file_output_directory(std::string file_id, HandlerPtr handler);
runtime::Task<Result<void>> set_file_output_directory(std::string file_id, OutputFileDirectoryParams params,
                                                      HandlerPtr handler);
runtime::Task<Result<OutputFileNameParams>> get_file_output_filename(std::string file_id, HandlerPtr handler);
runtime::Task<Result<void>> set_file_output_filename(std::string file_id, OutputFileNameParams params,
                                                     HandlerPtr handler);
runtime::Task<Result<InputFileBehaviourParams>> get_file_input_file_behaviour(std::string file_id,
                                                                              HandlerPtr handler);
runtime::Task<Result<void>> set_file_input_file_behaviour(std::string file_id, InputFileBehaviourParams params,
                                                          HandlerPtr handler);
runtime::Task<Result<bool>> get_file_enable_copy_fs_metadata(std::string file_id, HandlerPtr handler);
runtime::Task<Result<void>> set_file_enable_copy_fs_metadata(std::string file_id, bool enabled, HandlerPtr handler);
runtime::Task<Result<bool>> has_file_processing_settings_override(std::string file_id, HandlerPtr handler);
runtime::Task<Result<void>> reset_file_processing_settings(std::string file_id, HandlerPtr handler);

}  // namespace quenlo::features::mf::commands
