#pragma once
// The web UI's commands on the values of one reusable preset, named by its id
// (whichever preset is selected): its presets per media type and its four
// file parameters; and the preview of an output file name pattern.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "error/error.hpp"
#include "features/mediapresets/commands/reusable.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/output_file/fwd.hpp"
#include "features/mf/types/media.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mediapresets::commands {

runtime::Task<Result<nlohmann::ordered_json>> get_media_presets(std::string id, mf::MediaType media_type, Store store);
runtime::Task<Result<void>> set_media_presets(std::string id, mf::MediaType media_type, nlohmann::json presets,
                                              Store store, AnalyticsCase analytics_case);
runtime::Task<Result<mf::OutputFileDirectoryParams>> get_output_directory(std::string id, Store store);
runtime::Task<Result<void>> set_output_directory(std::string id, mf::OutputFileDirectoryParams params, Store store,
                                                 AnalyticsCase analytics_case);
runtime::Task<Result<mf::OutputFileNameParams>> get_output_filename(std::string id, Store store);
runtime::Task<Result<void>> set_output_filename(std::string id, mf::OutputFileNameParams params, Store store,
                                                AnalyticsCase analytics_case);
runtime::Task<Result<mf::InputFileBehaviourParams>> get_input_file_behaviour(std::string id, Store store);
runtime::Task<Result<void>> set_input_file_behaviour(std::string id, mf::InputFileBehaviourParams params,
                                                     Store store, AnalyticsCase analytics_case);
runtime::Task<Result<bool>> get_enable_copy_fs_metadata(std::string id, Store store);
runtime::Task<Result<void>> set_enable_copy_fs_metadata(std::string id, bool enabled, Store store,
                                                        AnalyticsCase analytics_case);

// The pattern expanded for the sample file "kittens" with quality "1080p",
// then ".mp4". Stores nothing and leaves the counter as it is.
runtime::Task<Result<std::string>> get_output_file_name_preview(std::string pattern,
                                                                std::shared_ptr<mf::output_file::Provider> provider);

}  // namespace quenlo::features::mediapresets::commands
