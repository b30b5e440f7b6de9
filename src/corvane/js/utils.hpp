#pragma once
// The native sleep function given to extension code: sleep(ms) returns a
// promise that resolves after that many milliseconds on a timer of the
// instance's strand.
#include <string>

#include "error/error.hpp"

struct JSContext;

namespace quenlo::corvane::js::utils {

// Installs the sleep function as the global property `global_name`. Errors:
// "js-new-function sleep", "js-new-function sleep: <caught>", or the context
// "init-utils-sleep <global_name>". Runs inside a scoped operation.
Result<void> init_sleep(JSContext* ctx, const std::string& global_name);

}  // namespace quenlo::corvane::js::utils
