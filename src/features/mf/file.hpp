#pragma once
// The file record of the media-files queue and the per-file settings kept
// beside it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "features/mf/file_params/file_params.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"

namespace quenlo::features::mf {

// One queued file; a plain value, copied out of the handler's map.
struct MediaFile {
  // Also the key of every per-file map and the job id in the engine.
  std::string id;
  std::string input_path;
  std::optional<std::string> thumbnail_path;
  // The presets the file is processed with instead of the reusable preset's.
  std::optional<nlohmann::json> presets_global;
  std::uint64_t input_file_size = 0;
  bool has_source_settings_override = false;
  MediaType media_type = MediaType::Video;
  MediaFileSource file_source;
  bool operator==(const MediaFile&) const = default;
};

// "file_" and 10 random letters and digits from the thread's secure generator.
std::string new_file_id();

// The per-file settings: the user's own override and what came with the file
// from its source. An entry exists only while one half is present.
struct PerFileParamsEntry {
  std::optional<CurrentFileParams> params;
  std::optional<CurrentFileParams> sourceParams;
  bool operator==(const PerFileParamsEntry&) const = default;
};

// All four members unset.
bool is_empty(const CurrentFileParams& params);
// Each member from `params` when set there, else from `sourceParams`; a lone
// half as it is.
CurrentFileParams effective_params(const PerFileParamsEntry& entry);
// The effective settings that place and name outputs; none when the output
// name, the output directory and the input-file behaviour are all unset. The
// copy-metadata flag is never part of it.
std::optional<CurrentFileParams> output_override(const PerFileParamsEntry& entry);

// An object with at least one key other than "trim" whose value is not null.
bool has_effective_presets_override(const nlohmann::json& value);

}  // namespace quenlo::features::mf
