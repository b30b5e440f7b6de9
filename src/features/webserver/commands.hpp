#pragma once
// Values the settings page proposes for the local server: a free port and a
// new API secret. Neither is stored, and the running server is not touched.
#include <cstdint>
#include <string>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::webserver::commands {

// A port that was free on 127.0.0.1 when asked (bound on port 0 the way the
// server binds, then closed): never 0.
runtime::Task<Result<uint16_t>> generate_random_port();

// "quenlo_" and 32 random letters and digits, like the first-start secret.
runtime::Task<Result<std::string>> generate_random_secret();

}  // namespace quenlo::features::webserver::commands
