#include "features/watchdirectories/commands.hpp"

#include <optional>
#include <utility>

namespace quenlo::features::watchdirectories::commands {

Answer<nlohmann::ordered_json> get_media_presets(std::string directory, mf::MediaType media_type, Store store) {
  CO_TRY(nlohmann::json presets, co_await store->get_media_presets(std::move(directory), media_type));
  // The store's objects list their members by name; the answer keeps that order.
  co_return nlohmann::ordered_json(presets);
}

Answer<void> set_media_presets(std::string directory, mf::MediaType media_type, nlohmann::json presets, Store store) {
  return store->set_media_presets(std::move(directory), media_type, std::move(presets));
}

Answer<mf::OutputFileDirectoryParams> get_output_directory(std::string directory, Store store) {
  return store->get_output_directory(std::move(directory));
}

Answer<void> set_output_directory(std::string directory, mf::OutputFileDirectoryParams params, Store store) {
  return store->set_output_directory(std::move(directory), std::move(params));
}

Answer<mf::OutputFileNameParams> get_output_filename(std::string directory, Store store) {
  return store->get_output_file_name(std::move(directory));
}

Answer<void> set_output_filename(std::string directory, mf::OutputFileNameParams params, Store store) {
  return store->set_output_file_name(std::move(directory), std::move(params));
}

Answer<mf::InputFileBehaviourParams> get_input_file_behaviour(std::string directory, Store store) {
  return store->get_input_file_behaviour(std::move(directory));
}

Answer<void> set_input_file_behaviour(std::string directory, mf::InputFileBehaviourParams params, Store store) {
  return store->set_input_file_behaviour(std::move(directory), params);
}

Answer<bool> get_enable_copy_fs_metadata(std::string directory, Store store) {
  return store->get_enable_copy_fs_metadata(std::move(directory));
}

Answer<void> set_enable_copy_fs_metadata(std::string directory, bool enabled, Store store) {
  return store->set_enable_copy_fs_metadata(std::move(directory), enabled);
}

Answer<bool> has_directory_settings(std::string directory, Store store) {
  return store->has_directory_settings(std::move(directory), std::nullopt);
}

Answer<void> reset_directory_settings(std::string directory, Store store) {
  return store->reset(std::move(directory));
}

}  // namespace quenlo::features::watchdirectories::commands
