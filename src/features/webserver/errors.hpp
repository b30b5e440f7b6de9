#pragma once
// Request bodies read as JSON, and the replies for bodies that could not be:
// 415 for another media type, 413 or 400 when the body could not be read
// whole, 400 for malformed JSON, 422 for JSON of the wrong shape.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/codec.hpp"
#include "service/http_server/server.hpp"

namespace quenlo::features::webserver::errors {

namespace rejection {
struct MissingJsonContentType {};
// The route's body limit (413, cause "length limit exceeded") or another
// failure while reading the body (400).
struct BodyRead {
  unsigned status = 400;
  std::string cause;
};
// Not one well-formed JSON value (or followed by more than white space).
struct Syntax {
  std::string detail;
};
// Well-formed JSON of the wrong shape.
struct Data {
  std::string detail;
};
}  // namespace rejection

using JsonRejection =
    std::variant<rejection::MissingJsonContentType, rejection::BodyRead, rejection::Syntax, rejection::Data>;

// The reply, with the fixed text before the colon.
service::http_server::Response into_response(const JsonRejection& rejection);

// application/json or application/<anything>+json, letters in any case,
// parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// A typed read's failure as a rejection: the detail is the element's path,
// ": " and the description (the path is left out at the root).
JsonRejection rejection_of(const Error& read_error);

// The route's refusal of a body it could not read whole.
service::http_server::Response refuse_body(unsigned status, std::string cause);

// The body of a JSON request as T.
template <class T>
std::expected<T, JsonRejection> json_body(const service::http_server::Request& request) {
  if (!is_json_content_type(request.header("content-type"))) return std::unexpected(rejection::MissingJsonContentType{});
  auto value = codec::read_json<T>(request.body);
  if (!value) return std::unexpected(rejection_of(value.error()));
  return std::move(*value);
}

}  // namespace quenlo::features::webserver::errors
