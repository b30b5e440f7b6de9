#pragma once
// What the shared-data file adds to the application: its writer.
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::shareddata {

// Registers the writer of the shared-data file (nothing is written yet).
Result<void> install(const corvane::install::Setup& setup);

}  // namespace quenlo::features::shareddata
