#pragma once
// The command-line arguments of one stage (the method makeStageArgs).
#include <map>
#include <string>
#include <vector>

#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge::args {

// Parameters that cannot be written as JSON: "make-stage-args" over the error.
Task<Result<std::vector<std::string>>> make_stage_args(std::shared_ptr<JsExtension> ext, models::Stage stage,
                                                        models::InputParams params,
                                                        std::map<std::string, std::string> files);

}  // namespace quenlo::features::ext::jsbridge::args
