#pragma once
// How one job is divided into stages and stage files (the method prepareStages).
#include "features/ext/jsbridge/extension.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"

namespace quenlo::features::ext::jsbridge::stages {

// Parameters that cannot be written as JSON: "prepare-stages" over the error.
Task<Result<models::Stages>> prepare_stages(std::shared_ptr<JsExtension> ext, models::InputParams params);

}  // namespace quenlo::features::ext::jsbridge::stages
