#pragma once
// Parts of the program kept in modules of their own, so that what they link
// is mapped only once they are needed. The install lays them beside the
// program: <prefix>/lib/quenlo/NAME for <prefix>/bin/quenlo.
#include <string_view>

#include "error/error.hpp"

namespace quenlo::platform {

// The entry `symbol` of the module `file_name`, loaded at the first call and
// kept for the process's life. Fails with "program-module-unavailable" when
// the module is missing, does not load (RTLD_NOW: a symbol it lacks fails
// here, not at its first call) or has no such entry.
Result<void*> program_module_entry(std::string_view file_name, const char* symbol);

}  // namespace quenlo::platform
