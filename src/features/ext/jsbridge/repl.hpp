#pragma once
// Code typed into the debug tools' REPL, evaluated in a retained instance.
#include <functional>
#include <string>

#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge::repl {

// Runs on the instance's strand once the evaluation has ended, before any
// other operation of the instance can start.
using AfterEvaluation = std::move_only_function<void()>;

// Runs as a scoped operation of the instance; the completion value as JSON
// text, "[unknown or no value]" when it has none.
Task<Result<std::string>> execute_code(std::string code, std::shared_ptr<JsExtension> ext,
                                       AfterEvaluation after = nullptr);

}  // namespace quenlo::features::ext::jsbridge::repl
