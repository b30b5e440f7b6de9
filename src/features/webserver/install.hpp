#pragma once
// What the local web server adds to the application: its manager and the
// commands that draw a port and a secret.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::webserver {

// Registers the manager of the local server: no server runs until the
// initialisation task starts one. The features that serve routes hand them
// over right after.
Result<void> install(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start generate_random_port();
quenlo::commands::Start generate_random_secret();
}  // namespace rows

}  // namespace quenlo::features::webserver
