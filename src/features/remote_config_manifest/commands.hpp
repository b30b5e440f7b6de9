#pragma once
// The web UI's command of the manifest feature.
#include <memory>

#include "error/error.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::remote_config_manifest::commands {

// The result-size explanation banner's settings from the stored manifest.
runtime::Task<Result<storage::ResultSizeExplanationBannerConfig>> get_result_size_explanation_banner_config(
    std::shared_ptr<storage::Storage> storage);

}  // namespace quenlo::features::remote_config_manifest::commands
