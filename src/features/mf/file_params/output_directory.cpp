/*
 * Checks a custom output directory by its text alone, without asking the file system. The overload
 * for a parameter set hands on to the one for a directory, which looks for NUL before testing for
 * an absolute path. SameAsInput and an unset directory pass.
 */
#include "features/mf/file_params/output_directory.hpp"

#include "utils/system_path.hpp"

namespace quenlo::features::mf {

Result<void> check_output_directory_nul(const OutputFileDirectoryParams& directory) {
  const auto* custom = std::get_if<file_params::CustomDirectory>(&directory);
  if (custom && utils::holds_nul(custom->directory))
    return fail("output-directory-contains-nul-byte directory=" + custom->directory);
  return {};
}

Result<void> check_output_directory(const OutputFileDirectoryParams& directory) {
  TRY(check_output_directory_nul(directory));
  const auto* custom = std::get_if<file_params::CustomDirectory>(&directory);
  // An empty directory fails here too.
  if (custom && !custom->directory.starts_with('/'))
    return fail("output-directory-not-absolute directory=" + custom->directory);
  return {};
}

Result<void> check_output_directory(const CurrentFileParams& params) {
  if (params.outputDirectory) return check_output_directory(*params.outputDirectory);
  return {};
}

}  // namespace quenlo::features::mf
