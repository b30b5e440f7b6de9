#pragma once
// Each output line and the end of a stage process handed to the extension
// (its methods onNewLine and onExit).
#include <map>
#include <optional>
#include <string>

#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge::callbacks {

using Files = std::optional<std::map<std::string, std::string>>;

// Parameters that cannot be written as JSON: "on-new-line" over the error. A
// percentage that is not a finite 32-bit float is refused as a conversion error.
Task<Result<models::OnNewLineResult>> on_new_line(models::ProcessOutput output, std::shared_ptr<JsExtension> ext,
                                                  models::Stage stage, models::InputParams params, Files files);

// Parameters that cannot be written as JSON: "on-exit" over the error.
Task<Result<models::OnExitResult>> on_exit(models::ExitOutput output, std::shared_ptr<JsExtension> ext,
                                           models::Stage stage, models::InputParams params, Files files);

}  // namespace quenlo::features::ext::jsbridge::callbacks
