#pragma once
// IPC command bodies that show and edit one watched directory's settings;
// each calls one store operation and answers its value or its failure. They
// emit and track nothing.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "error/error.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/types/media.hpp"
#include "features/watchdirectories/storage.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::watchdirectories::commands {

using Store = std::shared_ptr<storage::Storage>;
template <class T>
using Answer = runtime::Task<Result<T>>;

Answer<nlohmann::ordered_json> get_media_presets(std::string directory, mf::MediaType media_type, Store store);
Answer<void> set_media_presets(std::string directory, mf::MediaType media_type, nlohmann::json presets, Store store);
Answer<mf::OutputFileDirectoryParams> get_output_directory(std::string directory, Store store);
Answer<void> set_output_directory(std::string directory, mf::OutputFileDirectoryParams params, Store store);
Answer<mf::OutputFileNameParams> get_output_filename(std::string directory, Store store);
Answer<void> set_output_filename(std::string directory, mf::OutputFileNameParams params, Store store);
Answer<mf::InputFileBehaviourParams> get_input_file_behaviour(std::string directory, Store store);
Answer<void> set_input_file_behaviour(std::string directory, mf::InputFileBehaviourParams params, Store store);
Answer<bool> get_enable_copy_fs_metadata(std::string directory, Store store);
Answer<void> set_enable_copy_fs_metadata(std::string directory, bool enabled, Store store);
// Over all four media types.
Answer<bool> has_directory_settings(std::string directory, Store store);
Answer<void> reset_directory_settings(std::string directory, Store store);

}  // namespace quenlo::features::watchdirectories::commands
