#pragma once
// The variables an extension declares (its method extensionVariables).
#include "features/ext/jsbridge/extension.hpp"
#include "features/ext/variable_specs.hpp"

namespace quenlo::features::ext::jsbridge::variables {

Task<Result<VariableSpecs>> get_variables(std::shared_ptr<JsExtension> ext);

}  // namespace quenlo::features::ext::jsbridge::variables
