#pragma once
// The description a job task is given for one job, fixed when the job is
// admitted.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "features/ext/engine/job/input_identity.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"

namespace quenlo::features::ext::engine {

struct JobRecord {
  std::string id;
  std::string input_file_path;
  jsbridge::models::FilesParams files_params;
  nlohmann::json presets_global;
  nlohmann::json presets_override;  // null without one
  mf::MediaType media_type = mf::MediaType::Video;
  std::optional<mf::MediaFileSource> source;
  // Where the input path led when the file was handed over; none when it
  // could not be read then.
  std::optional<HandedOverInput> handed_over = std::nullopt;
  // Taken just before an attempt's first process reads the input, once its
  // path is known to lead where it did at hand-over; the input is trashed or
  // replaced only while it still matches.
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
