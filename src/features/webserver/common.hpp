#pragma once
// The one shape of every error reply of the local server: {"error": message}.
#include <string_view>

#include "service/http_server/server.hpp"

namespace quenlo::features::webserver::common {

// The status, Content-Type "application/json" and the compact body
// {"error": message}. Never fails.
service::http_server::Response error_response(unsigned status, std::string_view message);

}  // namespace quenlo::features::webserver::common
