#pragma once
// The arguments of quenlo_process_files: the documented shape and the many
// shapes clients send instead (other spellings, shorthands, the automation
// API's request, arguments without a file list), rewritten into the
// documented one, read, and turned into the automation API's request items.
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "features/mf/api/request.hpp"

namespace quenlo::features::mcp {

// NOLINTBEGIN(readability-identifier-naming): JSON names
struct ProcessFilesToolRequestItem {
  std::string inputFileAbsolutePath;
  std::optional<std::string> quality;
  std::optional<std::string> outputDirectoryMode;
  std::optional<std::string> outputDirectoryAbsolutePath;
  std::optional<std::string> outputFileNameMode;
  std::optional<std::string> outputFileNamePattern;
  std::optional<std::string> outputFileNameCustom;
  std::optional<std::string> inputFileBehaviour;
  std::optional<std::map<std::string, nlohmann::json>> presets;
};
// NOLINTEND(readability-identifier-naming)
template <class = void>
auto describe(codec::of<ProcessFilesToolRequestItem>) {
  using I = ProcessFilesToolRequestItem;
  return codec::record("ProcessFilesToolRequestItem", codec::field("inputFileAbsolutePath", &I::inputFileAbsolutePath),
                       codec::optional("quality", &I::quality),
                       codec::optional("outputDirectoryMode", &I::outputDirectoryMode),
                       codec::optional("outputDirectoryAbsolutePath", &I::outputDirectoryAbsolutePath),
                       codec::optional("outputFileNameMode", &I::outputFileNameMode),
                       codec::optional("outputFileNamePattern", &I::outputFileNamePattern),
                       codec::optional("outputFileNameCustom", &I::outputFileNameCustom),
                       codec::optional("inputFileBehaviour", &I::inputFileBehaviour),
                       codec::optional("presets", &I::presets));
}

struct ProcessFilesToolRequest {
  std::vector<ProcessFilesToolRequestItem> files;
};
template <class = void>
auto describe(codec::of<ProcessFilesToolRequest>) {
  return codec::record("ProcessFilesToolRequest", codec::field("files", &ProcessFilesToolRequest::files));
}

// The 14 preset keys, quality first.
extern const std::vector<std::string_view> kPresetKeys;

// Arguments without `files`: a lone item, or a bare list of paths.
nlohmann::json wrap_tool_arguments(std::optional<nlohmann::json> arguments);
// Aliases, shorthands, shared top-level defaults and bare preset values
// rewritten into the documented shape. Never fails.
nlohmann::json normalize_tool_arguments(nlohmann::json arguments);
nlohmann::json normalize_item_object(nlohmann::json item);
// Trimmed, spaces, hyphens and underscores removed, ASCII lower case.
std::string normalize_mode_token(std::string_view text);
// One read item checked and converted, or the message for the model.
std::expected<mf::api::ProcessFilesRequestItem, std::string> to_request_item(const ProcessFilesToolRequestItem& item);

// The whole road of one call's arguments: the request items in order, or the
// failure (a reader's failure is an invalid-params error, the others a tool
// error); the paths as read come along for the answer.
struct ConvertedArguments {
  std::vector<std::string> paths;
  std::vector<mf::api::ProcessFilesRequestItem> items;
};
struct ArgumentsFailure {
  bool unreadable = false;
  std::string message;
};
std::expected<ConvertedArguments, ArgumentsFailure> convert_arguments(std::optional<nlohmann::json> arguments);

}  // namespace quenlo::features::mcp
