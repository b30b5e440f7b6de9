#pragma once
// The settings of each watched directory, kept as differences to the selected
// reusable preset: a value equal to the preset's is deleted rather than
// stored, reads apply what is stored over the preset read afresh, so a later
// change of the selected preset shows through every value the directory
// never changed. A directory is its text byte for byte (no canonical path, no
// trailing "/" removed). No lock of its own: the last write of a key wins.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/types/media.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::watchdirectories::storage {

// "watch_directories_directory_settings_" + the directory's UTF-8 bytes in
// base64url without padding + "_".
std::string directory_key_prefix(std::string_view directory);
// The media type in lower case: "..._media_presets_gif".
std::string media_presets_key(std::string_view directory, mf::MediaType type);
std::string output_directory_key(std::string_view directory);
std::string output_file_name_key(std::string_view directory);
std::string input_file_behaviour_key(std::string_view directory);
std::string enable_copy_fs_metadata_key(std::string_view directory);
// The runtime's list of files handed over whose jobs had not ended: outside
// every directory's keys, so that no reset touches it.
inline constexpr std::string_view kHandedOverKey = "watch_directories_handed_over";

// A cheap handle: copies share the table and the presets store.
class Storage {
 public:
  // Over the table `table_name`; a refused name fails under "store-init-watch-directories-settings".
  static Result<Storage> create(const service::kv_store::KvDatabase& db, std::string_view table_name,
                                mediapresets::storage::Storage presets);
  static std::shared_ptr<Storage> managed(const shell::App& app);

  // Creates the table when it is missing ("watch-directories-settings-store-init-table").
  runtime::Task<Result<void>> init_table() const;

  // ---- effective values: what is stored applied over the selected preset's
  runtime::Task<Result<nlohmann::json>> get_media_presets(std::string directory, mf::MediaType type) const;
  runtime::Task<Result<mf::OutputFileDirectoryParams>> get_output_directory(std::string directory) const;
  runtime::Task<Result<mf::OutputFileNameParams>> get_output_file_name(std::string directory) const;
  runtime::Task<Result<mf::InputFileBehaviourParams>> get_input_file_behaviour(std::string directory) const;
  runtime::Task<Result<bool>> get_enable_copy_fs_metadata(std::string directory) const;
  // All four members present.
  runtime::Task<Result<mf::CurrentFileParams>> get_file_params(std::string directory) const;
  // Whether any effective value differs from the selected preset's: the file
  // parameters, then the presets of `type`, or of all four media types.
  runtime::Task<Result<bool>> has_directory_settings(std::string directory, std::optional<mf::MediaType> type) const;
  runtime::Task<Result<mf::CurrentFileParams>> get_baseline_file_params() const;

  // ---- writes: equal to the preset's deletes the key, else stores it
  // Only the top-level members of `presets` that differ from the preset's,
  // each whole; both must be objects ("watch-directories-set-presets-diff").
  runtime::Task<Result<void>> set_media_presets(std::string directory, mf::MediaType type,
                                                nlohmann::json presets) const;
  runtime::Task<Result<void>> set_output_directory(std::string directory, mf::OutputFileDirectoryParams params) const;
  runtime::Task<Result<void>> set_output_file_name(std::string directory, mf::OutputFileNameParams params) const;
  runtime::Task<Result<void>> set_input_file_behaviour(std::string directory,
                                                       mf::InputFileBehaviourParams params) const;
  runtime::Task<Result<void>> set_enable_copy_fs_metadata(std::string directory, bool enabled) const;
  // Deletes the directory's keys, after reading every row of the table: one
  // row that does not read fails it before anything is deleted. A failing
  // delete stops it; the keys deleted before stay deleted.
  runtime::Task<Result<void>> reset(std::string directory) const;

  // ---- the runtime's own record (no baseline): null when none is stored
  runtime::Task<Result<nlohmann::json>> get_handed_over() const;
  runtime::Task<Result<void>> set_handed_over(nlohmann::json files) const;

 private:
  Storage(service::kv_store::KvStore table, mediapresets::storage::Storage presets);

  service::kv_store::KvStore table_;
  mediapresets::storage::Storage presets_;
};

}  // namespace quenlo::features::watchdirectories::storage
