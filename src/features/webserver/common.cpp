/*
 * Fills in a fresh reply in memory, with status, content type and body, for JSON errors and for
 * plain text.
 */
#include "features/webserver/common.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace quenlo::features::webserver::common {

service::http_server::Response error_response(unsigned status, std::string_view message) {
  service::http_server::Response r;
  r.status = status;
  r.set_header("Content-Type", "application/json");
  // Going through the JSON library escapes quotes and line breaks in the message, which pasting it
  // into a string would not.
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  // Invalid UTF-8 in a message is replaced rather than refused: the reply never fails.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

service::http_server::Response text_response(unsigned status, std::string body) {
  service::http_server::Response r;
  r.status = status;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace quenlo::features::webserver::common
