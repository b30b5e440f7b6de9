#pragma once
// What the MCP endpoint adds to the application: its routes on the local
// server, mounted while MCP is enabled at a start.
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::mcp {

// Hands the MCP endpoint's routes to the registered local server.
Result<void> install(const corvane::install::Setup& setup);

}  // namespace quenlo::features::mcp
