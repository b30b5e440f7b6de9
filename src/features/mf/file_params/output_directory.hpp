#pragma once
// The check every setter of an output directory makes.
#include "error/error.hpp"
#include "features/mf/file_params/file_params.hpp"

namespace quenlo::features::mf {

// Fails with "output-directory-contains-nul-byte directory=" + the directory
// for a custom directory holding NUL: the system would see only the text
// before it and place outputs in that other directory.
Result<void> check_output_directory_nul(const OutputFileDirectoryParams& directory);
// The same, and "output-directory-not-absolute directory=" + the directory for
// a custom directory that is not absolute: it would resolve against the
// program's working directory.
Result<void> check_output_directory(const OutputFileDirectoryParams& directory);
// The same for the directory of a set of parameters, when they set one.
Result<void> check_output_directory(const CurrentFileParams& params);

}  // namespace quenlo::features::mf
