#pragma once
// The three prompts: guidance texts that steer a model to the two tools.
// Getting one changes nothing in the application.
#include <nlohmann/json.hpp>

#include "features/mcp/server.hpp"

namespace quenlo::features::mcp {

// The prompts/list result.
nlohmann::json list_prompts();

// The prompts/get result for params {name, arguments}: -32602 for another
// name or a required argument that is absent or blank.
RpcResult get_prompt(const nlohmann::json& params);

}  // namespace quenlo::features::mcp
