/*
 * Turns a page-scheme URI into a response, and tells whether a URI is one of our pages. Both begin
 * with parse_url. A request's path then goes to resolve_asset, whose result decides between 200,
 * 404 and 500.
 */
#include "shell/context/scheme.hpp"

#include "shell/context/resolver.hpp"
#include "shell/context/url.hpp"
#include "utils/strings.hpp"

namespace quenlo::shell::context {
namespace {

SchemeResponse text_response(int status, std::string_view text) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  const auto parts = parse_url(uri);
  return parts && parts->scheme == kPageScheme && parts->has_authority && !parts->has_userinfo &&
         parts->host == "localhost" && !parts->port;
}

// The view points into `headers`, so it holds only while they stay unchanged.
std::optional<std::string_view> SchemeResponse::header(std::string_view name) const {
  const std::string wanted = utils::ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (utils::ascii_lower(key) == wanted) return value;
  return std::nullopt;
}

SchemeResponse serve_page_scheme(const ApplicationContext& context, std::string_view uri,
                                 const utils::random::RandomFill& random) {
  const auto parts = parse_url(uri);
  const std::string_view path = parts ? path_of(parts->rest) : std::string_view();
  auto asset = resolve_asset(*context.assets, context.settings.app.security.csp, path, random);
  if (!asset) {
    // Other failures get a fixed text, so their details stay out of the response.
    if (asset.error().find<AssetNotFound>()) return text_response(404, asset.error().message());
    return text_response(500, "internal error");
  }
  SchemeResponse r;
  r.headers.emplace_back("Content-Type", asset->mime_type);
  if (asset->csp) r.headers.emplace_back("Content-Security-Policy", *asset->csp);
  r.body = std::move(asset->bytes);
  return r;
}

}  // namespace quenlo::shell::context
