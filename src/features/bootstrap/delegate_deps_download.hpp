#pragma once
// The download stage: every dependency not already valid installed while the
// downloader's busy flag is held, progress forwarded when the run shows it.
#include "features/bootstrap/fwd.hpp"
#include "features/bootstrap/status/status.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::bootstrap::delegate_deps_download {

// True when every dependency ended SUCCESS; otherwise the error status was
// emitted and the failure reported.
runtime::Task<bool> run(Bootrstrapper bootstrapper, ValidationStatuses validated, bool show);

}  // namespace quenlo::features::bootstrap::delegate_deps_download
