/*
 * Carries MCP over HTTP at /mcp: a POST body holds one JSON-RPC message, and the reply is one JSON
 * body or an empty 202. A call passes with_cors, the local-origin check, preflight_or_message and
 * handle_http in that order, and only a message classified as a request reaches the Server.
 * handle_http refuses with 4xx statuses and a null id, while the Server's answers, errors
 * included, go out as 200. The requests of one router share one Server.
 */
#include "features/mcp/transport.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "codec/value.hpp"
#include "features/mcp/origin.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mcp {
namespace {

namespace http = service::http_server;

// Transport refusals carry a JSON-RPC error without an id.
constexpr int kTransportError = -32000;

std::string dumped(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response json_reply(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.set_header("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// A std::string picks the overload above, so JSON that is already text is not dumped again as a
// quoted string.
http::Response json_reply(unsigned status, const nlohmann::json& body) { return json_reply(status, dumped(body)); }

// The id is null even when the message carried one, as with an invalid request.
http::Response rpc_error_reply(unsigned status, int code, std::string message) {
  return json_reply(status, {{"jsonrpc", "2.0"},
                             {"id", nullptr},
                             {"error", {{"code", code}, {"message", std::move(message)}}}});
}

// The message, or nothing when it is not JSON. Containers nested beyond the
// codec's limit are not built, and `too_deep` says so: the tree that comes
// out is shallow enough for every recursive walk (copy, dump, comparison)
// that may follow. The parser itself keeps its stack on the heap.
std::optional<nlohmann::json> parse_message(std::string_view body, bool& too_deep) {
  nlohmann::json message = nlohmann::json::parse(
      body,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // Only the start of a container can go too deep, so all other events are kept.
        if (event != nlohmann::json::parse_event_t::object_start &&
            event != nlohmann::json::parse_event_t::array_start)
          return true;
        // `depth` counts the containers around this one.
        if (!codec::beyond_max_depth(static_cast<std::size_t>(depth) + 1)) return true;
        // For [[1]] the outer array is tested as level 1 and the inner as 2. Returning false drops
        // the container but parsing goes on, so a later syntax error still gives the plain parse
        // error.
        too_deep = true;
        return false;
      },
      false);
  // With exceptions off, a syntax error or an empty body comes back as a discarded value.
  if (message.is_discarded()) return std::nullopt;
  return message;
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
    // For the last parameter `next` is npos, which makes the length huge; substr cuts it to what
    // is left.
    const std::string param = utils::ascii_lower(trimmed(range.substr(at + 1, next - at - 1)));
    if (param.starts_with("q=")) {
      const std::string_view q = std::string_view(param).substr(2);
      // True for 0, 0.0 and 0.000, false for 0.5 because of the 5. An empty q= refuses nothing,
      // and the first q found decides.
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
    // In "text/html, application/json;q=0.5" the second range passes; with q=0 it would not, and
    // the loop would end in false. An Accept that is present but empty matches nothing.
    if ((type == "application/json" || type == "application/*" || type == "*/*") && !refused_by_quality(range))
      return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Null and fractions such as 1.5 are not ids here.
bool is_id(const nlohmann::json& id) { return id.is_string() || id.is_number_integer(); }

// Decides the reply: a Request is answered, a Notification or Response is acknowledged with 202
// and goes no further, and Invalid gets 400.
enum class Kind { Request, Notification, Response, Invalid };

Kind classify(const nlohmann::json& message) {
  // A JSON-RPC batch is an array and so ends here.
  if (!message.is_object()) return Kind::Invalid;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return Kind::Invalid;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return Kind::Invalid;
    const auto params = message.find("params");
    if (params != message.end() && !params->is_object()) return Kind::Invalid;
    // Only an absent id makes a notification. With "id": null the same message is Invalid.
    if (id == message.end()) return Kind::Notification;
    return is_id(*id) ? Kind::Request : Kind::Invalid;
  }
  const bool result = message.contains("result");
  const bool error = message.contains("error");
  // Equal flags mean that both or neither are present, and a response has exactly one.
  if (id == message.end() || result == error) return Kind::Invalid;
  // An error may have a null id, for a sender that could not read the id it is answering.
  if (is_id(*id) || (error && id->is_null())) return Kind::Response;
  return Kind::Invalid;
}

// Takes only what classify called a Request, as `at` throws without method or id. The shared
// pointer sits in the coroutine's frame and keeps the Server, with the members its tasks refer to,
// alive across the wait.
runtime::Task<http::Response> answer(std::shared_ptr<const Server> server, nlohmann::json message) {
  std::string method = message.at("method").get<std::string>();
  const auto found = message.find("params");
  // Only params is moved out; the id is still read from `message` after the wait.
  nlohmann::json params = found != message.end() ? std::move(*found) : nlohmann::json::object();
  RpcResult result = co_await server->handle_request(std::move(method), std::move(params));
  if (result) {
    // Written around the result's own text, which may hold a kept one.
    const std::string before = R"({"id":)" + dumped(message.at("id")) + R"(,"jsonrpc":"2.0","result":)";
    // A ping with id 7 gives {"id":7,"jsonrpc":"2.0","result":{}}, whose last brace is added here.
    co_return json_reply(200, result_text(before, *result, "}"));
  }
  nlohmann::json error = {{"code", result.error().code}, {"message", std::move(result.error().message)}};
  if (result.error().data) error["data"] = std::move(*result.error().data);
  co_return json_reply(200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", message.at("id")}, {"error", std::move(error)}});
}

}  // namespace

// The list has to contain kProtocolVersion: a client that sends back the version announced by
// initialize would otherwise get 400.
bool is_known_protocol_version(std::string_view version) {
  static constexpr std::array<std::string_view, 5> kKnown = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                             "2024-10-07"};
  for (const auto known : kKnown)
    if (version == known) return true;
  return false;
}

// The headers are checked before the body is parsed, and the first check that fails decides the
// status.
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
  // The header may be missing; only a version that is sent and not known is refused.
  const auto version = request.header("mcp-protocol-version");
  if (version && !is_known_protocol_version(*version))
    co_return rpc_error_reply(400, kTransportError, "Bad Request: Unsupported protocol version: " + std::string(*version));
  bool too_deep = false;
  std::optional<nlohmann::json> message = parse_message(request.body, too_deep);
  if (!message) co_return rpc_error_reply(400, kParseError, "Parse error");
  // Has to come before classify, because the tree now lacks the dropped container and is no longer
  // what the client sent.
  if (too_deep)
    co_return rpc_error_reply(400, kParseError, "Parse error: " + std::string(codec::recursion_limit_exceeded));
  switch (classify(*message)) {
    case Kind::Request: {
      http::Response reply = co_await answer(std::move(server), std::move(*message));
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

// For 413 the limit is named and `cause` is ignored.
http::Response refuse_body(unsigned status, std::string cause) {
  return rpc_error_reply(status, kTransportError,
                         status == 413 ? "Payload Too Large: the body exceeds " + std::to_string(kBodyLimit) + " bytes"
                                       : "Bad Request: " + cause);
}

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// A browser's preflight, answered once the Origin and Host checks let it through.
runtime::Task<http::Response> preflight_or_message(std::shared_ptr<const Server> server, http::Request request) {
  // An OPTIONS call without that header is no preflight and gets the 405 of handle_http. The
  // allowed origin is left to with_cors.
  if (request.method == "OPTIONS" && request.header("access-control-request-method")) {
    http::Response allowed;
    allowed.set_header("Access-Control-Allow-Methods", "*");
    allowed.set_header("Access-Control-Allow-Headers", "*");
    co_return allowed;
  }
  http::Response response = co_await handle_http(std::move(server), std::move(request));
  co_return response;
}

// Permissive CORS around the checks, so that refusals carry it too; the
// server's own CORS would answer a preflight before any check, and a page of
// any origin could then send its request.
runtime::Task<http::Response> with_cors(std::shared_ptr<const http::Handler> checked, http::Request request) {
  // The handler is held by shared pointer in this frame, so it outlives the wait.
  http::Response response = co_await (*checked)(std::move(request));
  response.set_header("Access-Control-Allow-Origin", "*");
  response.set_header("Access-Control-Expose-Headers", "*");
  response.set_header("Vary", std::string(kVary));
  co_return response;
}

}  // namespace

// Makes a new Server on each call, so a rebuilt router starts with a new listing. `app` must
// outlive the router.
http::Router router(shell::App& app, std::string version) {
  auto server = std::make_shared<const Server>(app, std::move(version));
  auto checked = std::make_shared<const http::Handler>(check_local_origin(
      [server](http::Request request) { return preflight_or_message(server, std::move(request)); }));
  http::Router out;
  // All methods are routed here so that preflights arrive and handle_http can word the 405 itself.
  out.add({.path = "/mcp",
           .methods = {"*"},
           .handler = [checked](http::Request request) { return with_cors(checked, std::move(request)); },
           .cors = false,
           .body_limit = kBodyLimit},
          refuse_body);
  return out;
}

// The lambda owns the version and copies it into each router, so it can be called repeatedly.
webserver::manager::OwnCorsRouterBuilder router_builder(std::string version) {
  return {[version = std::move(version)](shell::App& app,
                                         const usersettings::EmbeddedWebserverSettings& settings) -> Result<http::Router> {
    // Switched off is not an error: the router simply has no /mcp route.
    if (!settings.mcpEnabled) return http::Router{};
    return router(app, version);
  }};
}

}  // namespace quenlo::features::mcp
