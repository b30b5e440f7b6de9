#pragma once
// What the predefined presets add to the application: their store.
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::predefinedpresets {

// Registers the store of the manifest's predefined presets.
Result<void> install(const corvane::install::Setup& setup);

}  // namespace quenlo::features::predefinedpresets
