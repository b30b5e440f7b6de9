#pragma once
// quenlo_list_files: the tracked files with their statuses, filtered by ids
// and input paths. Reads only.
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "features/mcp/server.hpp"

namespace quenlo::features::mcp {

struct ListFilesToolRequest {
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<std::string>> inputPaths;  // NOLINT(readability-identifier-naming): its JSON name
};
template <class = void>
auto describe(codec::of<ListFilesToolRequest>) {
  return codec::record("ListFilesToolRequest", codec::optional("ids", &ListFilesToolRequest::ids),
                       codec::optional("inputPaths", &ListFilesToolRequest::inputPaths));
}

// Moves fileIds (else file_ids) to ids and input_paths (else paths) to
// inputPaths where those are absent; other aliases stay and are ignored.
void apply_list_files_aliases(nlohmann::json& arguments);

// The tool's record and body.
Tool list_files_tool();

}  // namespace quenlo::features::mcp
