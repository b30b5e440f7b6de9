#pragma once
// The MCP request handler: one answer per JSON-RPC request, built from the
// application's current state. It keeps no session and no stored initialize
// parameters, only the whole listing's text until a file changes, so any
// number of requests may run at once.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf::api {
class FilesListing;
}

namespace quenlo::features::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

inline constexpr char kProtocolVersion[] = "2025-11-25";

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // left out when empty
};

// A result object (keys sorted), and at most one member more whose value is
// JSON text already made (the kept listing, megabytes at 10,000 files): it is
// sent as it is, after the others.
struct RpcAnswer {
  RpcAnswer() = default;
  RpcAnswer(nlohmann::json value) : value(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  nlohmann::json value;  // an object where text_value is set
  std::string text_key;
  std::shared_ptr<const std::string> text_value;
};

// A result or an error.
using RpcResult = std::expected<RpcAnswer, RpcError>;

// The answer's result object as JSON text, between `before` and `after`.
std::string result_text(std::string_view before, const RpcAnswer& answer, std::string_view after);

// Reports a failure inside the application (id, error, empty payload) and
// answers -32603 with the id as its message.
RpcError internal_error(const shell::App& app, std::string_view id, const Error& error);
// Reports a failure with a payload; never waits.
void track_error(const shell::App& app, std::string_view id, const Error& error, nlohmann::json payload);
// A failure the model can mend, as a tool result: isError true.
nlohmann::json tool_error_result(std::string_view message);
// A successful tool result: one text item and the structured content, or
// -32603 "failed to serialize tool response" when that could not be built.
RpcResult tool_result(std::string text, Result<nlohmann::json> structured);
// The same with the structured content as JSON text already made.
RpcAnswer tool_result(std::string text, std::shared_ptr<const std::string> structured);

// What the server keeps for its tools between calls.
struct ToolKeep {
  std::shared_ptr<mf::api::FilesListing> listing;
};

// One tool: its record in tools/list and its body (arguments: an object).
struct Tool {
  nlohmann::json record;
  std::function<runtime::Task<RpcResult>(shell::App& app, const ToolKeep& keep, nlohmann::json arguments)> call;
};

// One resource or template: its record, and whether a URI is its own.
struct Resource {
  nlohmann::json record;
  std::function<bool(std::string_view uri)> matches;
  std::function<runtime::Task<RpcResult>(shell::App& app, std::string uri)> read;
};

// The tables, in the order the lists answer them.
const std::vector<Tool>& tools();
const std::vector<Resource>& resources();
const std::vector<Resource>& resource_templates();

class Server {
 public:
  // version: the build's version text, for serverInfo.
  Server(shell::App& app, std::string version);

  // The answer to one request: its result or its error.
  runtime::Task<RpcResult> handle_request(std::string method, nlohmann::json params) const;

  // The initialize answer.
  nlohmann::json get_info() const;

 private:
  shell::App& app_;
  std::string version_;
  ToolKeep keep_;
};

}  // namespace quenlo::features::mcp
