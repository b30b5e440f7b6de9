#pragma once
// The parameters record a job task is given for one job.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "features/ext/jsbridge/models.hpp"
#include "features/mf/media.hpp"

namespace quenlo::features::ext::engine {

struct JobRecord {
  std::string id;
  std::string input_file_path;
  jsbridge::models::FilesParams files_params;
  nlohmann::json presets_global;
  nlohmann::json presets_override;  // null without one
  mf::MediaType media_type = mf::MediaType::Video;
  std::optional<mf::MediaFileSource> source;

  // What the extension is told about the job.
  jsbridge::models::InputParams input_params() const {
    return {id, files_params, media_type, presets_global, presets_override};
  }
};

}  // namespace quenlo::features::ext::engine
