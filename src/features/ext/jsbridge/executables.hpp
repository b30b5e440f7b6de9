#pragma once
// The executables an extension needs (its method prepareExecutables).
#include "features/ext/jsbridge/extension.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"

namespace quenlo::features::ext::jsbridge::executables {

Task<Result<models::Executables>> prepare_executables(std::shared_ptr<JsExtension> ext);

}  // namespace quenlo::features::ext::jsbridge::executables
