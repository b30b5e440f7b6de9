#pragma once
// What the file-metadata copy adds to the application: its handler.
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::filemeta {

// Registers the handler that copies file metadata from inputs to outputs.
Result<void> install(const corvane::install::Setup& setup);

}  // namespace quenlo::features::filemeta
