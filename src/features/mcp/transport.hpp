#pragma once
// MCP over streamable HTTP, stateless: one JSON-RPC message per POST to
// /mcp, answered with one JSON body (a request) or 202 (a notification or a
// response). No session id and no event stream: GET answers 405, which
// clients read as "no stream".
#include <cstddef>
#include <memory>
#include <string>

#include "features/mcp/server.hpp"
#include "features/usersettings/types.hpp"
#include "features/webserver/manager.hpp"
#include "service/http_server/server.hpp"

namespace quenlo::features::mcp {

inline constexpr std::size_t kBodyLimit = 2'097'152;

// The revisions a client may name in MCP-Protocol-Version.
bool is_known_protocol_version(std::string_view version);

// One POST: the transport's checks (405, 415, 406, 400 for an unknown
// protocol version), then the message.
runtime::Task<service::http_server::Response> handle_http(std::shared_ptr<const Server> server,
                                                          service::http_server::Request request);

// A body over the limit (413) or unreadable (400), as a JSON-RPC error.
service::http_server::Response refuse_body(unsigned status, std::string cause);

// The /mcp route, behind the Origin and Host checks.
service::http_server::Router router(shell::App& app, std::string version);

// What the setup hook hands the server's manager: the route while MCP is
// enabled at the start, nothing otherwise. It brings its own CORS, so that a
// preflight passes the Origin and Host checks too.
webserver::manager::OwnCorsRouterBuilder router_builder(std::string version);

}  // namespace quenlo::features::mcp
