#pragma once
// The read-only resources: the guide, the tracked files, one tracked file by
// id, and the selected saved presets of each media type. Built on every read.
#include <string>
#include <string_view>
#include <vector>

#include "features/mcp/server.hpp"
#include "features/mf/types/media.hpp"

namespace quenlo::features::mcp {

inline constexpr char kFallbackEndpoint[] = "http://127.0.0.1:0/mcp";

// The guide with that endpoint URL.
std::string guide_text(std::string_view endpoint);

// The guide's endpoint: the running server's, or kFallbackEndpoint.
std::string guide_endpoint(const shell::App& app);

// The saved-presets resource of one media type.
runtime::Task<RpcResult> read_saved_presets_resource(shell::App& app, mf::MediaType type, std::string uri);

std::vector<Resource> resource_table();
std::vector<Resource> resource_template_table();

}  // namespace quenlo::features::mcp
