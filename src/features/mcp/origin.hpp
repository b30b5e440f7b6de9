#pragma once
// The two checks in front of the MCP endpoint: a browser page may only reach
// it from a loopback origin, and only under a loopback host name (a rebound
// DNS name is refused). Refusals are 403 {"error": ...} and never reach the
// endpoint.
#include <optional>

#include "service/http_server/server.hpp"

namespace quenlo::features::mcp {

// No Origin header, or an origin "http" or "https" "://" host [":" port]
// and nothing more, whose host is localhost, 127.0.0.1 or [::1] exactly (case
// kept): nothing. Otherwise "Invalid Origin header" (bytes outside visible
// ASCII and tab, or not a URI at all) or "Origin must be local" (any other
// URI: another host, "null", a path, userinfo, a query, a bad port).
std::optional<service::http_server::Response> refuse_origin(const service::http_server::Request& request);

// The Host header, host [":" port], its host ASCII case-folded and brackets
// kept, must be localhost, 127.0.0.1 or [::1] with at most a valid port:
// otherwise "Host must be local".
std::optional<service::http_server::Response> refuse_host(const service::http_server::Request& request);

// `next` behind both checks, the Origin first.
service::http_server::Handler check_local_origin(service::http_server::Handler next);

}  // namespace quenlo::features::mcp
