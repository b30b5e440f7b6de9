/*
 * Makes file ids and reduces a file's two optional sets of settings, its own and the source's, to
 * one result. effective_params does the merge, and output_override builds on it. Nothing is kept
 * between calls.
 */
#include "features/mf/file.hpp"

#include "utils/random.hpp"

namespace quenlo::features::mf {

std::string new_file_id() { return utils::random::prefixed_random_id("file", 10); }

bool is_empty(const CurrentFileParams& params) {
  return !params.outputDirectory && !params.outputFileName && !params.inputFileBehaviour &&
         !params.enableCopyFsMetadata;
}

CurrentFileParams effective_params(const PerFileParamsEntry& entry) {
  // With both halves absent this yields a value with all members unset, so the caller cannot tell
  // it from an empty half.
  if (!entry.params) return entry.sourceParams.value_or(CurrentFileParams{});
  if (!entry.sourceParams) return *entry.params;
  const CurrentFileParams& own = *entry.params;
  const CurrentFileParams& source = *entry.sourceParams;
  // Own name A over source name B and directory D gives name A in directory D.
  return CurrentFileParams{
      .outputDirectory = own.outputDirectory ? own.outputDirectory : source.outputDirectory,
      .outputFileName = own.outputFileName ? own.outputFileName : source.outputFileName,
      .inputFileBehaviour = own.inputFileBehaviour ? own.inputFileBehaviour : source.inputFileBehaviour,
      .enableCopyFsMetadata = own.enableCopyFsMetadata ? own.enableCopyFsMetadata : source.enableCopyFsMetadata,
  };
}

std::optional<CurrentFileParams> output_override(const PerFileParamsEntry& entry) {
  CurrentFileParams effective = effective_params(entry);
  if (!effective.outputFileName && !effective.outputDirectory && !effective.inputFileBehaviour) return std::nullopt;
  effective.enableCopyFsMetadata.reset();
  return effective;
}

bool has_effective_presets_override(const nlohmann::json& value) {
  // Without this, items() would number an array's elements, and [1] would count as an override.
  if (!value.is_object()) return false;
  // {"trim": 1, "x": null} gives false, {"x": false} gives true.
  for (const auto& [key, member] : value.items())
    if (key != "trim" && !member.is_null()) return true;
  return false;
}

}  // namespace quenlo::features::mf
