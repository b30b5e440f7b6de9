/*
 * Answers MCP requests by method name: Server::handle_request picks the branch, and tool calls and
 * resource reads go through the same static tables that the list methods report. Failures take two
 * routes, an RpcError for the protocol or an ordinary result with isError true. A result may carry
 * one member as finished JSON text beside its json value, and result_text joins the two when the
 * reply is written. No branch checks that initialize came first.
 */
#include "features/mcp/server.hpp"

#include <utility>

#include "features/analytics/tracker.hpp"
#include "features/mf/api/statuses.hpp"
#include "features/mcp/list_files.hpp"
#include "features/mcp/process_files.hpp"
#include "features/mcp/prompts.hpp"
#include "features/mcp/resources.hpp"

namespace quenlo::features::mcp {
namespace {

// Sent whole in the initialize answer. It repeats shapes that the input schema also describes, so
// a renamed preset key or member has to be changed in both.
constexpr std::string_view kInstructions = R"txt(Use Quenlo to compress local files. Call quenlo_process_files with an arguments object that contains a `files` array of objects, not strings. Each file object must include `inputFileAbsolutePath`. For common overrides, prefer flat fields like `quality` and `outputDirectoryAbsolutePath`. For advanced presets, use actual preset keys like `codec`, `outputFormat`, `colorProfile`, `imagesFormat`, and `compatibility`, not invented aliases like `videoCodec`. Every `presets` value must be an object with a `type` field. Correct: `{"presets": {"codec": {"type": "x264"}}}`. Wrong: `{"presets": {"codec": "x264"}}`. Common built-in preset shapes are `{"quality": {"type": "target_file_size", "target_file_size": 10485760}}`, `{"audio": {"type": "remove"}}`, `{"framerate": {"type": "10"}}`, `{"resolution": {"type": "0.5x"}}`, `{"trim": {"type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000"}}`, and `{"colorProfile": {"type": "keep"}}`. If a video `outputFormat` is audio-only, Quenlo now exports audio-only output from the video input; a portable request shape is `{"outputFormat": {"type": "custom", "fileExtension": "m4a"}}`. Custom preset variants use different extra field names depending on the key, for example `{"codec": {"type": "custom", "codec": "libsvtav1"}}`, `{"outputFormat": {"type": "custom", "fileExtension": "mkv"}}`, and `{"compatibility": {"type": "custom", "version": "1.7"}}`. For naming, prefer `outputFileNamePattern` when the user wants template-based naming. If using `outputFileNameCustom`, provide only the base name without a file extension, for example `report-final-compressed`, not `report-final-compressed.pdf`, because Quenlo decides the final extension and would otherwise duplicate it. Then poll quenlo_list_files until status becomes completed and outputFiles are available.)txt";

RpcError method_not_found(std::string method) { return RpcError{kMethodNotFound, std::move(method), std::nullopt}; }

// Never reports a problem itself: a non-object, a missing key and a value of another type all give
// an empty string, which the callers then look up like any other name or URI.
std::string text_member(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `app` and `keep` must outlive the task, which may be suspended inside the tool. `params` is
// taken by value and so lives in the coroutine's own frame.
runtime::Task<RpcResult> call_tool(shell::App& app, const ToolKeep& keep, nlohmann::json params) {
  // Goes by presence and comes before the name, so even a null `task` is refused and no tool runs.
  if (params.is_object() && params.contains("task"))
    co_return std::unexpected(RpcError{kInternalError, "Task processing not implemented", std::nullopt});
  const std::string name = text_member(params, "name");
  for (const Tool& tool : tools()) {
    if (tool.record.at("name") != name) continue;
    // Missing or null arguments reach the tool as {}; any other value is moved out of params as it
    // stands.
    nlohmann::json arguments = nlohmann::json::object();
    if (const auto found = params.find("arguments"); found != params.end() && !found->is_null())
      arguments = std::move(*found);
    // `tool` stays valid across the wait because it refers into a static table that is not changed
    // once built.
    RpcResult result = co_await tool.call(app, keep, std::move(arguments));
    co_return result;
  }
  co_return std::unexpected(RpcError{kInvalidParams, "Unknown tool: " + name, std::nullopt});
}

// A resource whose URI is its own, else the first template that takes it.
const Resource* find_resource(std::string_view uri) {
  for (const Resource& r : resources())
    if (r.matches(uri)) return &r;
  for (const Resource& r : resource_templates())
    if (r.matches(uri)) return &r;
  return nullptr;
}

runtime::Task<RpcResult> read_resource(shell::App& app, nlohmann::json params) {
  const std::string uri = text_member(params, "uri");
  // Points into a static table, so it may be held across the wait below.
  const Resource* resource = find_resource(uri);
  if (!resource) co_return std::unexpected(RpcError{kResourceNotFound, "Unknown resource URI: " + uri, std::nullopt});
  RpcResult result = co_await resource->read(app, uri);
  co_return result;
}

nlohmann::json records(const std::vector<Resource>& table) {
  auto list = nlohmann::json::array();
  for (const Resource& r : table) list.push_back(r.record);
  return list;
}

}  // namespace

// The client is told the id alone; the details in `error` go to the tracker.
RpcError internal_error(const shell::App& app, std::string_view id, const Error& error) {
  track_error(app, id, error, nlohmann::json::object());
  return RpcError{kInternalError, std::string(id), std::nullopt};
}

void track_error(const shell::App& app, std::string_view id, const Error& error, nlohmann::json payload) {
  analytics::tracker::track_error_with_payload(app, id, error, std::move(payload));
}

// The JSON-RPC call itself succeeds with this. The failure is told inside the result, once as text
// and once as structuredContent.error.
nlohmann::json tool_error_result(std::string_view message) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", message}}})},
          {"structuredContent", {{"error", message}}},
          {"isError", true}};
}

namespace {

nlohmann::json tool_result_members(std::string text) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

}  // namespace

// A failed `structured` turns the whole call into an RPC error with the cause under data.reason,
// and `text` is dropped.
RpcResult tool_result(std::string text, Result<nlohmann::json> structured) {
  if (!structured)
    return std::unexpected(RpcError{kInternalError, "failed to serialize tool response",
                                    nlohmann::json{{"reason", structured.error().message()}}});
  nlohmann::json members = tool_result_members(std::move(text));
  members["structuredContent"] = std::move(*structured);
  return members;
}

// Shares the finished text instead of copying or parsing it. With a null pointer the answer has no
// structuredContent, since result_text goes by text_value and not by text_key.
RpcAnswer tool_result(std::string text, std::shared_ptr<const std::string> structured) {
  RpcAnswer answer = tool_result_members(std::move(text));
  answer.text_key = "structuredContent";
  answer.text_value = std::move(structured);
  return answer;
}

// When text_value is set, it must be valid JSON and text_key must not already be in value. Neither
// is checked here, and the reply would be malformed or hold the name twice.
std::string result_text(std::string_view before, const RpcAnswer& answer, std::string_view after) {
  // `replace` puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
  std::string text = answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  if (!answer.text_value) {
    out.reserve(before.size() + text.size() + after.size());
    out.append(before).append(text).append(after);
    return out;
  }
  // Dumping the key adds its quotes and escapes. The 2 in the sum below is the comma, colon and
  // closing brace put in, less the brace taken off.
  const std::string key = nlohmann::json(answer.text_key).dump();
  // One allocation for the kept text, megabytes at 10,000 files.
  out.reserve(before.size() + text.size() + 2 + key.size() + answer.text_value->size() + after.size());
  out.append(before);
  // An object's text ends with its closing brace; "{}" has no member yet.
  text.pop_back();
  out += text;
  // With value {"isError":false}, key structuredContent and text [1] this gives
  // {"isError":false,"structuredContent":[1]}. From {} only the opening brace is left, size 1, and
  // a comma after it would be invalid JSON.
  if (text.size() > 1) out += ',';
  out += key;
  out += ':';
  out += *answer.text_value;
  out += '}';
  out.append(after);
  return out;
}

// Built at the first call, once even when requests race; the two tables below work the same way.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = {list_files_tool(), process_files_tool()};
  return table;
}

const std::vector<Resource>& resources() {
  static const std::vector<Resource> table = resource_table();
  return table;
}

const std::vector<Resource>& resource_templates() {
  static const std::vector<Resource> table = resource_template_table();
  return table;
}

// `app` is held by reference and must outlive the server. The listing is made once here and shared
// by all calls on this server.
Server::Server(shell::App& app, std::string version)
    : app_(app), version_(std::move(version)), keep_{std::make_shared<mf::api::FilesListing>(codec::Order::Sorted)} {}

// The protocol version is fixed: handle_request does not pass on the one the client asked for. An
// empty object under a capability offers it without optional extras such as change notices.
nlohmann::json Server::get_info() const {
  const auto empty = nlohmann::json::object();
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", {{"prompts", empty}, {"resources", empty}, {"tools", empty}}},
          {"serverInfo", {{"name", "quenlo"}, {"version", version_}}},
          {"instructions", kInstructions}};
}

runtime::Task<RpcResult> Server::handle_request(std::string method, nlohmann::json params) const {
  if (method == "initialize") co_return get_info();
  if (method == "ping") co_return nlohmann::json::object();
  if (method == "completion/complete") co_return nlohmann::json{{"completion", {{"values", nlohmann::json::array()}}}};
  // Every list is whole: a cursor is ignored and none is answered.
  if (method == "tools/list") {
    auto list = nlohmann::json::array();
    for (const Tool& tool : tools()) list.push_back(tool.record);
    co_return nlohmann::json{{"tools", std::move(list)}};
  }
  if (method == "tools/call") {
    // The task refers to app_ and keep_, so whoever awaits it has to keep this Server alive until
    // it ends.
    RpcResult result = co_await call_tool(app_, keep_, std::move(params));
    co_return result;
  }
  if (method == "resources/list") co_return nlohmann::json{{"resources", records(resources())}};
  if (method == "resources/templates/list")
    co_return nlohmann::json{{"resourceTemplates", records(resource_templates())}};
  if (method == "resources/read") {
    RpcResult result = co_await read_resource(app_, std::move(params));
    co_return result;
  }
  if (method == "prompts/list") co_return list_prompts();
  if (method == "prompts/get") co_return get_prompt(params);
  // logging/setLevel, resources/subscribe and unsubscribe, the tasks/*
  // methods and every other name.
  co_return std::unexpected(method_not_found(std::move(method)));
}

}  // namespace quenlo::features::mcp
