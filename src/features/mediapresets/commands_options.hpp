#pragma once
// The web UI's command that hands over the manifest's presets options.
#include <memory>
#include <string>

#include "error/error.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mediapresets::commands_options {

// The stored "presets_options" as compact JSON text with sorted keys. Every
// failure answers exactly "media-presets-options-storage-get-presets-options".
runtime::Task<Result<std::string>> get_media_presets_options(
    std::shared_ptr<remote_config_manifest::storage::Storage> manifest);

}  // namespace quenlo::features::mediapresets::commands_options
