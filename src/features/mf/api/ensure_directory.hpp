#pragma once
// The path check for paths that come from outside (the automation API, the
// watched directories): absolute, present (or created) and of the kind asked.
#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace quenlo::features::mf::api {

// Nothing when the path passes, else the message for the caller's client,
// e.g. "Path does not exist: '/a/b'". An existence query that fails counts as
// a missing path, and so does a path holding NUL (the message keeps it as
// given), which is never created. Links are followed. The file system is
// asked on the blocking pool.
runtime::Task<std::optional<std::string>> ensure_directory_exists(std::string path, bool expect_file,
                                                                  bool create_if_missing);

}  // namespace quenlo::features::mf::api
