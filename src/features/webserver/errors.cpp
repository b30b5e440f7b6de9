/*
 * Decides whether a request claims to carry JSON and turns each way of failing to read its body
 * into a reply. A failed typed read goes through rejection_of, which sorts it into syntax or data;
 * into_response then gives each kind its status and fixed text, and refuse_body enters there
 * directly.
 */
#include "features/webserver/errors.hpp"

#include "features/webserver/common.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::webserver::errors {
namespace {

// Joins several lambdas into one callable, so std::visit picks by alternative. A new alternative
// in JsonRejection without its own lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return utils::ascii_lower(a) == utils::ascii_lower(b); }

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view essence = *content_type;
  // Parameters are cut off first: "application/json; charset=utf-8" is judged as
  // "application/json".
  if (const auto semi = essence.find(';'); semi != std::string_view::npos) essence = essence.substr(0, semi);
  essence = trim_ows(essence);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  constexpr std::string_view suffix = "+json";
  // The size must exceed the suffix's: "problem+json" passes, a bare "+json" does not. The test
  // also keeps the subtraction from wrapping below zero.
  return iequals(subtype, "json") ||
         (subtype.size() > suffix.size() && iequals(subtype.substr(subtype.size() - suffix.size()), suffix));
}

JsonRejection rejection_of(const Error& read_error) {
  const auto* read = read_error.find<codec::ReadError>();
  std::string detail = read && !read->path.empty() ? read->path + ": " : std::string();
  detail += read_error.message();
  // An error that carries no ReadError is treated as malformed JSON, so it answers 400 and not
  // 422.
  if (!read || read->syntax) return rejection::Syntax{std::move(detail)};
  return rejection::Data{std::move(detail)};
}

service::http_server::Response into_response(const JsonRejection& rejection) {
  return std::visit(
      Overloaded{
          [](const rejection::MissingJsonContentType&) {
            return common::error_response(415, "Expected request with `Content-Type: application/json`");
          },
          [](const rejection::BodyRead& r) {
            return common::error_response(r.status, "Failed to buffer the request body: " + r.cause);
          },
          [](const rejection::Syntax& r) {
            return common::error_response(400, "Failed to parse the request body as JSON: " + r.detail);
          },
          [](const rejection::Data& r) {
            return common::error_response(422, "Failed to deserialize the JSON body into the target type: " + r.detail);
          },
      },
      rejection);
}

service::http_server::Response refuse_body(unsigned status, std::string cause) {
  return into_response(rejection::BodyRead{status, std::move(cause)});
}

}  // namespace quenlo::features::webserver::errors
