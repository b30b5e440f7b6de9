#pragma once
// The web UI's command that hands over the manifest's presets options.
#include <memory>
#include <string>

#include "error/error.hpp"
#include "features/mediapresets/storage_options.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mediapresets::commands_options {

// The stored "presets_options" as compact JSON text with sorted keys,
// answered as a JSON string. A failure answers its outermost id alone.
runtime::Task<Result<std::string>> get_media_presets_options(std::shared_ptr<storage_options::Storage> storage);

}  // namespace quenlo::features::mediapresets::commands_options
