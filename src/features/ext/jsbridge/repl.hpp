#pragma once
// Code typed into the debug tools' REPL, evaluated in a retained instance.
#include <string>

#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge::repl {

// Runs as a scoped operation of the instance; the completion value as JSON
// text, "[unknown or no value]" when it has none.
Task<Result<std::string>> execute_code(std::string code, std::shared_ptr<JsExtension> ext);

}  // namespace quenlo::features::ext::jsbridge::repl
