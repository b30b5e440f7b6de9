/*
 * Implements the tool that reports tracked files and their statuses, which a client polls after
 * enqueuing work. A call first has its alternative argument names rewritten, then is read into a
 * typed request, and then takes one of two ways: without filters it answers from the listing held
 * in ToolKeep, with filters it queries the handler and converts the statuses itself.
 * list_files_tool joins the schema and the call function into the record that is registered.
 */
#include "features/mcp/list_files.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "features/mf/api/statuses.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/status.hpp"

namespace quenlo::features::mcp {
namespace {

constexpr char kName[] = "quenlo_list_files";
constexpr char kTitle[] = "List Quenlo Files";

// Advertises the two documented names only; the aliases are accepted by the code but not
// announced. The first example is built with object(), because empty braces would make a JSON
// null.
nlohmann::json input_schema() {
  const nlohmann::json strings = {{"type", "string"}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties",
           {{"ids", {{"type", "array"}, {"description", "Optional Quenlo file IDs to filter by."}, {"items", strings}}},
            {"inputPaths",
             {{"type", "array"},
              {"description", "Optional absolute input file paths to filter by."},
              {"items", strings}}}}},
          {"examples",
           nlohmann::json::array({nlohmann::json::object(), {{"ids", {"file_123"}}},
                                  {{"inputPaths", {"/absolute/path/file.pdf"}}}})}};
}

// The documented name wins: if present, even as null, the aliases stay untouched. Otherwise the
// first alias found, in list order, is renamed. Given both `fileIds` and `file_ids`, the first
// becomes `ids` and the second remains.
void move_alias(nlohmann::json& arguments, std::string_view target, std::initializer_list<std::string_view> aliases) {
  if (arguments.contains(target)) return;
  for (const auto alias : aliases) {
    const auto it = arguments.find(alias);
    if (it == arguments.end()) continue;
    // The value is taken out first, since erase destroys the element the iterator points to.
    nlohmann::json value = std::move(*it);
    arguments.erase(it);
    arguments[std::string(target)] = std::move(value);
    return;
  }
}

// Keeps an absent list apart from an empty one: absent stays nullopt, empty becomes an empty set.
// Duplicates collapse.
std::optional<std::set<std::string>> as_set(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  return std::set<std::string>(list->begin(), list->end());
}

std::string found_text(std::size_t count) { return "Found " + std::to_string(count) + " tracked file(s)."; }

runtime::Task<RpcResult> list_files(shell::App& app, const ToolKeep& keep, nlohmann::json arguments) {
  // Has to come before the read, which knows only the documented names.
  apply_list_files_aliases(arguments);
  auto request = codec::read_value<ListFilesToolRequest>(arguments);
  if (!request)
    co_return std::unexpected(RpcError{
        kInvalidParams,
        std::string("Invalid arguments for ") + kName + ": " + request.error().message() +
            ". Use an object like {\"ids\": [\"file_123\"]} or {\"inputPaths\": [\"/absolute/path.pdf\"]}.",
        std::nullopt});
  const auto handler = mf::Handler::managed_state(app);
  // An empty list still counts as given, so `ids: []` takes the filtered way below.
  if (!request->ids && !request->inputPaths) {
    // Every file: the kept listing, whose text is the structured content's.
    const auto listing = keep.listing->get(*handler);
    co_return tool_result(found_text(listing.count), listing.text);
  }
  const mf::api::FileStatusFilter filter{.ids = as_set(request->ids), .input_paths = as_set(request->inputPaths)};
  // The snapshot cannot fail: the handler's reads are copies.
  const auto statuses = mf::api::get_file_statuses(*handler, filter);
  auto files = mf::file_statuses_to_json_value(statuses);
  // A failed conversion is handed to tool_result as an error, not returned as an RpcError like
  // unreadable arguments.
  Result<nlohmann::json> structured = files ? Result<nlohmann::json>(nlohmann::json{{"files", std::move(*files)}})
                                            : Result<nlohmann::json>(std::unexpected(files.error()));
  co_return tool_result(found_text(statuses.size()), std::move(structured));
}

}  // namespace

void apply_list_files_aliases(nlohmann::json& arguments) {
  // Anything but an object is left as it is for the reader to judge.
  if (!arguments.is_object()) return;
  move_alias(arguments, "ids", {"fileIds", "file_ids"});
  move_alias(arguments, "inputPaths", {"input_paths", "paths"});
}

Tool list_files_tool() {
  return {.record = {{"name", kName},
                     {"title", kTitle},
                     {"description",
                      "List current Quenlo files with statuses and output paths. Use this to poll progress after "
                      "enqueuing work."},
                     {"inputSchema", input_schema()},
                     {"annotations", {{"title", kTitle}, {"readOnlyHint", true}}}},
          .call = list_files};
}

}  // namespace quenlo::features::mcp
