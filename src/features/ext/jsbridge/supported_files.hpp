#pragma once
// Whether an extension can process a file (its method checkExtensionSupportsFile).
#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge::supported_files {

// Parameters that cannot be written as JSON: "check-supports-file" over the error.
Task<Result<bool>> check_extension_supports_file(std::shared_ptr<JsExtension> ext, models::InputParams params,
                                                 models::FilesParams files_params);

}  // namespace quenlo::features::ext::jsbridge::supported_files
