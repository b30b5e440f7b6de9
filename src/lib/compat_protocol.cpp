#include "lib/compat_protocol.hpp"

#include <algorithm>
#include <string>

#include "shell/context/resolver.hpp"
#include "shell/context/url.hpp"

namespace quenlo::lib {
namespace {

constexpr std::string_view kPrefix = "/assets/safari-compat/";
constexpr std::string_view kFallbackPage = "compat.html";
constexpr std::string_view kOrigin = "quenlo-compat://localhost";

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

shell::context::SchemeResponse not_found(std::string_view name) {
  shell::context::SchemeResponse r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  const std::string body = "Safari compatibility asset not found: " + std::string(name);
  r.body.assign(body.begin(), body.end());
  return r;
}

}  // namespace

shell::context::SchemeResponse compat_protocol(const shell::context::ApplicationContext& context, std::string_view uri,
                                               const utils::random::RandomFill& random) {
  const auto parts = shell::context::parse_url(uri);
  const std::string path(parts ? shell::context::path_of(parts->rest) : std::string_view());
  std::string key;
  if (path.starts_with(kPrefix)) {
    key = path.substr(1);
  } else if (path == "/") {
    key = kFallbackPage;
  } else {
    const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
    if (segment.find('.') != std::string_view::npos) return not_found(path);
    key = kFallbackPage;
  }
  auto asset = shell::context::lookup_asset(*context.assets, context.settings.app.security.csp, key, random);
  if (!asset) {
    ignore_error(asset, "the answer names the key looked for, as a missing page does");
    return not_found(key);
  }
  shell::context::SchemeResponse r;
  r.headers.emplace_back("Content-Type",
                         valid_header_value(asset->mime_type) ? asset->mime_type : "application/octet-stream");
  r.headers.emplace_back("Access-Control-Allow-Origin", kOrigin);
  if (asset->csp && valid_header_value(*asset->csp) && key != kFallbackPage)
    r.headers.emplace_back("Content-Security-Policy", *asset->csp);
  r.body = std::move(asset->bytes);
  return r;
}

}  // namespace quenlo::lib
