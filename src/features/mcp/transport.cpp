#include "features/mcp/transport.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "features/mcp/origin.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mcp {
namespace {

namespace http = service::http_server;

// Transport refusals carry a JSON-RPC error without an id.
constexpr int kTransportError = -32000;

http::Response json_reply(unsigned status, const nlohmann::json& body) {
  http::Response r;
  r.status = status;
  r.set_header("Content-Type", "application/json");
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

http::Response rpc_error_reply(unsigned status, int code, std::string message) {
  return json_reply(status, {{"jsonrpc", "2.0"},
                             {"id", nullptr},
                             {"error", {{"code", code}, {"message", std::move(message)}}}});
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a header value (parameters dropped), lower case.
std::string media_type(std::string_view value) { return utils::ascii_lower(trimmed(value.substr(0, value.find(';')))); }

// A media range refused with q=0 admits nothing.
bool refused_by_quality(std::string_view range) {
  size_t at = range.find(';');
  while (at != std::string_view::npos) {
    const size_t next = range.find(';', at + 1);
    const std::string param = utils::ascii_lower(trimmed(range.substr(at + 1, next - at - 1)));
    if (param.starts_with("q=")) {
      const std::string_view q = std::string_view(param).substr(2);
      return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    at = next;
  }
  return false;
}

// No Accept admits everything; otherwise application/json, application/*
// or */* must be among its ranges.
bool accepts_json(std::optional<std::string_view> accept) {
  if (!accept) return true;
  std::string_view rest = *accept;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view range = rest.substr(0, comma);
    const std::string type = media_type(range);
    if ((type == "application/json" || type == "application/*" || type == "*/*") && !refused_by_quality(range))
      return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool is_id(const nlohmann::json& id) { return id.is_string() || id.is_number_integer(); }

enum class Kind { Request, Notification, Response, Invalid };

Kind classify(const nlohmann::json& message) {
  if (!message.is_object()) return Kind::Invalid;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return Kind::Invalid;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return Kind::Invalid;
    const auto params = message.find("params");
    if (params != message.end() && !params->is_object()) return Kind::Invalid;
    if (id == message.end()) return Kind::Notification;
    return is_id(*id) ? Kind::Request : Kind::Invalid;
  }
  const bool result = message.contains("result");
  const bool error = message.contains("error");
  if (id == message.end() || result == error) return Kind::Invalid;
  if (is_id(*id) || (error && id->is_null())) return Kind::Response;
  return Kind::Invalid;
}

runtime::Task<http::Response> answer(std::shared_ptr<const Server> server, nlohmann::json message) {
  std::string method = message.at("method").get<std::string>();
  nlohmann::json params = message.value("params", nlohmann::json::object());
  RpcResult result = co_await server->handle_request(std::move(method), std::move(params));
  nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", message.at("id")}};
  if (result) {
    reply["result"] = std::move(*result);
  } else {
    nlohmann::json error = {{"code", result.error().code}, {"message", std::move(result.error().message)}};
    if (result.error().data) error["data"] = std::move(*result.error().data);
    reply["error"] = std::move(error);
  }
  co_return json_reply(200, reply);
}

}  // namespace

bool is_known_protocol_version(std::string_view version) {
  static constexpr std::array<std::string_view, 5> kKnown = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                             "2024-10-07"};
  for (const auto known : kKnown)
    if (version == known) return true;
  return false;
}

runtime::Task<http::Response> handle_http(std::shared_ptr<const Server> server, http::Request request) {
  if (request.method != "POST") {
    http::Response refused = rpc_error_reply(405, kTransportError, "Method not allowed.");
    refused.set_header("Allow", "POST");
    co_return refused;
  }
  const auto content_type = request.header("content-type");
  if (!content_type || media_type(*content_type) != "application/json")
    co_return rpc_error_reply(415, kTransportError, "Unsupported Media Type: Content-Type must be application/json");
  if (!accepts_json(request.header("accept")))
    co_return rpc_error_reply(406, kTransportError, "Not Acceptable: Client must accept application/json");
  const auto version = request.header("mcp-protocol-version");
  if (version && !is_known_protocol_version(*version))
    co_return rpc_error_reply(400, kTransportError, "Bad Request: Unsupported protocol version: " + std::string(*version));
  nlohmann::json message = nlohmann::json::parse(request.body, nullptr, false);
  if (message.is_discarded()) co_return rpc_error_reply(400, kParseError, "Parse error");
  switch (classify(message)) {
    case Kind::Request: {
      http::Response reply = co_await answer(std::move(server), std::move(message));
      co_return reply;
    }
    case Kind::Notification:
    case Kind::Response: {
      http::Response accepted;
      accepted.status = 202;
      co_return accepted;
    }
    case Kind::Invalid:
      break;
  }
  co_return rpc_error_reply(400, kInvalidRequest, "Invalid Request");
}

http::Response refuse_body(unsigned status, std::string cause) {
  return rpc_error_reply(status, kTransportError,
                         status == 413 ? "Payload Too Large: the body exceeds " + std::to_string(kBodyLimit) + " bytes"
                                       : "Bad Request: " + cause);
}

http::Router router(shell::App& app, std::string version) {
  auto server = std::make_shared<const Server>(app, std::move(version));
  http::Handler handler = [server](http::Request request) { return handle_http(server, std::move(request)); };
  http::Router out;
  out.add({.path = "/mcp",
           .methods = {"*"},
           .handler = check_local_origin(std::move(handler)),
           .cors = true,
           .body_limit = kBodyLimit},
          refuse_body);
  return out;
}

webserver::manager::RouterBuilder router_builder(std::string version) {
  return [version = std::move(version)](shell::App& app,
                                        const usersettings::EmbeddedWebserverSettings& settings) -> Result<http::Router> {
    if (!settings.mcpEnabled) return http::Router{};
    return router(app, version);
  };
}

}  // namespace quenlo::features::mcp
