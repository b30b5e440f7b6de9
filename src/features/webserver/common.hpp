#pragma once
// The one shape of every error reply of the local server ({"error": message})
// and its static file reply.
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "service/http_server/server.hpp"

namespace quenlo::features::webserver::common {

// The status, Content-Type "application/json" and the compact body
// {"error": message}. Never fails.
service::http_server::Response error_response(unsigned status, std::string_view message);

// The status with a plain-text body ("text/plain; charset=utf-8").
service::http_server::Response text_response(unsigned status, std::string body);

// The file at `path` (links followed) as a static file: 404 "File not found"
// when it cannot be opened, 403 for anything but a regular file, then the
// range and conditional rules of HTTP. The body is read in 64 KiB pieces as
// the client takes them; nothing is cached.
runtime::Task<service::http_server::Response> serve_file(service::http_server::Request request, std::string path);

}  // namespace quenlo::features::webserver::common
