#pragma once
// The web UI's commands that read and change one file's own media presets,
// kept as an override that holds only what differs from the file's baseline.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "runtime/task.hpp"
#include "utils/json_equal.hpp"

namespace quenlo::features::mf {

// "MediaType::Video", "MediaType::Image", "MediaType::Gif", "MediaType::Pdf".
std::string_view media_type_debug_name(MediaType type);
using utils::json::same_json;
// The top-level members of `next` that the baseline lacks or holds with
// another value; both must be objects.
Result<nlohmann::json> presets_difference(const nlohmann::json& baseline, const nlohmann::json& next);
// The presets the file gets without its own override: its global presets
// completed with the predefined ones, else the reusable preset's.
runtime::Task<Result<nlohmann::json>> get_file_baseline_presets(std::shared_ptr<Handler> handler, MediaFile file,
                                                                MediaType media_type);
// An empty object removes the file's override; any other value is stored.
void store_media_presets_override(Handler& handler, const std::string& id, nlohmann::json value);

}  // namespace quenlo::features::mf

namespace quenlo::features::mf::commands {

runtime::Task<Result<nlohmann::ordered_json>> get_file_media_presets(std::string file_id, MediaType media_type,
                                                                     std::shared_ptr<Handler> handler);
runtime::Task<Result<void>> set_file_media_presets(std::string file_id, MediaType media_type,
                                                   nlohmann::json media_presets, std::shared_ptr<Handler> handler);
runtime::Task<Result<void>> set_media_presets_override(std::string file_id, nlohmann::json file_presets,
                                                       std::shared_ptr<Handler> handler);

}  // namespace quenlo::features::mf::commands
