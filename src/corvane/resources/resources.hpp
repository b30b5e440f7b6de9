#pragma once
// Files shipped with the program: <program directory>/../share/quenlo, where
// the build and the install both put the repository's resources/ folder.
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::corvane::resources {

// The resource directory of the running program, its links resolved
// ("resource-directory-unavailable" when the program's path cannot be read).
Result<std::string> resource_directory();

// `relative` inside the resource directory, its links resolved. The name
// must be relative, free of ".." and NUL, and must not lead outside the
// directory through a link ("resource-path-invalid"): the name may come from
// a request.
Result<std::string> resolve_resource_path(std::string_view relative);
// The same inside `directory` (an absolute path).
Result<std::string> resolve_resource_path(std::string_view relative, std::string_view directory);

}  // namespace quenlo::corvane::resources
