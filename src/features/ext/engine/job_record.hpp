#pragma once
// The parameters record a job task is given for one job.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "features/ext/jsbridge/models.hpp"
#include "features/mf/media.hpp"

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

  // What the extension is told about the job.
  jsbridge::models::InputParams input_params() const {
    return {id, files_params, media_type, presets_global, presets_override};
  }
};

}  // namespace quenlo::features::ext::engine
