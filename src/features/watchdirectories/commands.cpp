/*
 * Shows and edits the settings kept for one watched directory. Each body first runs
 * check_directory on the path and then hands its arguments to the matching store operation, whose
 * value or failure becomes the answer. The check stands first in all of them, so a refused path
 * does not reach the store. Nothing is kept between calls; the store passed in is the one thing
 * they share.
 */
#include "features/watchdirectories/commands.hpp"

#include <optional>
#include <utility>

#include "features/mf/file_params/output_directory.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::watchdirectories::commands {
namespace {

// A directory holding NUL is never watched (the setting refuses it), so it
// has no settings to show or keep.
Result<void> check_directory(const std::string& directory) {
  // The directory is put into the error's context, so a refused call tells which path was meant.
  TRY_CTX(utils::check_system_path(directory), "watch-directories-directory-refused directory=" + directory);
  return {};
}

}  // namespace

Answer<nlohmann::ordered_json> get_media_presets(std::string directory, mf::MediaType media_type, Store store) {
  // The check reads the string before the store call moves it away; the same order holds in the
  // bodies below.
  CO_TRY_VOID(check_directory(directory));
  CO_TRY(nlohmann::json presets, co_await store->get_media_presets(std::move(directory), media_type));
  // The store's objects list their members by name; the answer keeps that order.
  co_return nlohmann::ordered_json(presets);
}

Answer<void> set_media_presets(std::string directory, mf::MediaType media_type, nlohmann::json presets, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->set_media_presets(std::move(directory), media_type, std::move(presets));
}

Answer<mf::OutputFileDirectoryParams> get_output_directory(std::string directory, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->get_output_directory(std::move(directory));
}

Answer<void> set_output_directory(std::string directory, mf::OutputFileDirectoryParams params, Store store) {
  CO_TRY_VOID(check_directory(directory));
  // The parameters can carry a path of their own, which check_directory has not seen. It is
  // checked before the store is called, so a refusal leaves the old value in place.
  CO_TRY_VOID(mf::check_output_directory_nul(params));
  co_return co_await store->set_output_directory(std::move(directory), std::move(params));
}

Answer<mf::OutputFileNameParams> get_output_filename(std::string directory, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->get_output_file_name(std::move(directory));
}

Answer<void> set_output_filename(std::string directory, mf::OutputFileNameParams params, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->set_output_file_name(std::move(directory), std::move(params));
}

Answer<mf::InputFileBehaviourParams> get_input_file_behaviour(std::string directory, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->get_input_file_behaviour(std::move(directory));
}

Answer<void> set_input_file_behaviour(std::string directory, mf::InputFileBehaviourParams params, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->set_input_file_behaviour(std::move(directory), params);
}

Answer<bool> get_enable_copy_fs_metadata(std::string directory, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->get_enable_copy_fs_metadata(std::move(directory));
}

Answer<void> set_enable_copy_fs_metadata(std::string directory, bool enabled, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->set_enable_copy_fs_metadata(std::move(directory), enabled);
}

Answer<bool> has_directory_settings(std::string directory, Store store) {
  CO_TRY_VOID(check_directory(directory));
  // With no media type the question covers the directory as a whole; passing a type would narrow
  // it to that one.
  co_return co_await store->has_directory_settings(std::move(directory), std::nullopt);
}

Answer<void> reset_directory_settings(std::string directory, Store store) {
  CO_TRY_VOID(check_directory(directory));
  co_return co_await store->reset(std::move(directory));
}

}  // namespace quenlo::features::watchdirectories::commands
