#pragma once
// What the file proxy adds to the application: its endpoint and secret, and
// its routes on the local server.
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::fsproxy {

// Registers a new endpoint and secret; the secret is redacted from every
// analytics body.
Result<void> install_state(const corvane::install::Setup& setup);

// Hands the file proxy's routes, always served, to the registered local server.
Result<void> install_routes(const corvane::install::Setup& setup);

}  // namespace quenlo::features::fsproxy
