#pragma once
// The description a job task is given for one job, fixed when the job is
// admitted.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "features/media/extension_models.hpp"
#include "features/media/media.hpp"

namespace quenlo::features::ext::engine {

// What tells the input file apart from a newer one put in its place or
// written since: the same file with the same length and modification time.
struct InputIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const InputIdentity&) const = default;
};

struct JobRecord {
  std::string id;
  std::string input_file_path;
  jsbridge::models::FilesParams files_params;
  nlohmann::json presets_global;
  nlohmann::json presets_override;  // null without one
  mf::MediaType media_type = mf::MediaType::Video;
  std::optional<mf::MediaFileSource> source;
  // Taken when the job is admitted; the input is trashed or replaced only
  // while it still matches.
  std::optional<InputIdentity> input_identity = std::nullopt;
  // The file's own settings when it was admitted, copy-metadata flag
  // included, and the part of them that places and names outputs; none
  // without any.
  std::optional<mf::CurrentFileParams> file_params = std::nullopt;
  std::optional<mf::CurrentFileParams> file_params_override = std::nullopt;

  // What the extension is told about the job.
  jsbridge::models::InputParams input_params() const {
    return {id, files_params, media_type, presets_global, presets_override};
  }
};

}  // namespace quenlo::features::ext::engine
