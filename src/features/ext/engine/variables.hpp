#pragma once
// One text value for every variable an extension declares: a dependency's
// executable path, the user's stored value, or the declared default.
#include <map>
#include <string>

#include "error/error.hpp"
#include "features/ext/engine/context_fwd.hpp"
#include "features/ext/variable_specs.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::engine::variables {

// What an external variable without a value resolves to when the caller
// allows it; the executables healthcheck looks for this prefix.
inline constexpr std::string_view kUnresolvedPrefix = "$variable:unresolved";

// "$variable:unresolved:" + extension + ":" + variable.
std::string unresolved_placeholder(std::string_view extension_name, std::string_view variable_name);

// Resolves the declarations one at a time and stops at the first error. The
// variables store is read afresh for every external variable, so a value the
// user just stored counts. A missing value, unless allowed, queues the
// user's notice and fails with the typed missing-variable error.
using ResolvedVariables = std::map<std::string, std::string>;
runtime::Task<Result<ResolvedVariables>> resolve_variables(const Context& context, std::string extension_name,
                                                           const VariableSpecs& declarations,
                                                           bool allow_unresolved_variables);

}  // namespace quenlo::features::ext::engine::variables
