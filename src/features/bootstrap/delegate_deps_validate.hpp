#pragma once
// The validation stage: every dependency validated while the downloader's
// busy flag is held, progress forwarded to the web UI when the run shows it.
#include <chrono>
#include <memory>

#include "features/bootstrap/fwd.hpp"
#include "features/bootstrap/status/status.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::bootstrap::delegate_deps_validate {

struct Outcome {
  enum class Kind { AllValid, NeedsDownload, Failed };
  Kind kind = Kind::Failed;
  // NeedsDownload: what validation found; empty when it could not run.
  ValidationStatuses statuses;
};

// Before a download a problem only ever leads to the download; after one it
// fails the stage, with its error status and report.
runtime::Task<Outcome> run(Bootrstrapper bootstrapper, bool show, bool is_after_downloading);

}  // namespace quenlo::features::bootstrap::delegate_deps_validate
