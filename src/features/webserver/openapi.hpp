#pragma once
// The description of the automation API (an OpenAPI 3.1.0 document) and the
// API page that shows it, with their two routes. The document describes;
// it enforces nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/http_server/server.hpp"

namespace quenlo::features::webserver::openapi {

// Where the page loads the API-reference viewer, and the viewer's sha384 in
// the form of an `integrity` attribute.
inline constexpr std::string_view kViewerScriptUrl =
    "https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.48.5/dist/browser/standalone.js";
extern const std::string_view kViewerScriptIntegrity;

// The whole document as compact JSON with every object's keys sorted: its
// server on 127.0.0.1:port, `version` "0.0.0" when empty.
std::string document(uint16_t port, std::string_view version);

// The API page pointing at the document and the MCP endpoint on this port.
std::string api_docs_page(uint16_t port);

// GET /v1/openapi.json (the document as given) and GET /api-docs, both with
// permissive CORS.
service::http_server::Router routes(std::shared_ptr<const std::string> document, uint16_t port);

}  // namespace quenlo::features::webserver::openapi
