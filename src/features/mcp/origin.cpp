#include "features/mcp/origin.hpp"

#include <array>
#include <memory>
#include <boost/url/parse.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "features/webserver/common.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mcp {
namespace {

namespace http = service::http_server;

bool visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

// The host as written (brackets and case kept, escapes not decoded); empty
// when there is none. Nothing when the text is not a URI of the three forms.
// A generic URI reference would read "localhost:5173" as a scheme, hence the
// choice by form.
std::optional<std::string> origin_host(std::string_view text) {
  if (text.find("://") != std::string_view::npos) {
    auto uri = boost::urls::parse_absolute_uri(text);
    if (!uri) return std::nullopt;
    if (!uri->has_authority()) return std::string();
    return std::string(uri->encoded_host());
  }
  if (text.starts_with('/')) {
    if (!boost::urls::parse_origin_form(text)) return std::nullopt;
    return std::string();
  }
  auto authority = boost::urls::parse_authority(text);
  if (!authority) return std::nullopt;
  return std::string(authority->encoded_host());
}

// Host header: "[v6]:port", "name:port" or either without the port.
std::optional<std::string> host_of_host_header(std::string_view value) {
  std::string_view host;
  std::string_view rest;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    for (const char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return utils::ascii_lower(host);
}

}  // namespace

std::optional<http::Response> refuse_origin(const http::Request& request) {
  const auto origin = request.header("origin");
  if (!origin) return std::nullopt;
  if (!visible_ascii_or_tab(*origin)) return webserver::common::error_response(403, "Invalid Origin header");
  const auto host = origin_host(*origin);
  if (!host) return webserver::common::error_response(403, "Invalid Origin header");
  static constexpr std::array<std::string_view, 4> kLocal = {"localhost", "127.0.0.1", "::1", "[::1]"};
  for (const auto local : kLocal)
    if (*host == local) return std::nullopt;
  return webserver::common::error_response(403, "Origin must be local");
}

std::optional<http::Response> refuse_host(const http::Request& request) {
  const auto value = request.header("host");
  const auto host = value ? host_of_host_header(*value) : std::nullopt;
  if (host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1")) return std::nullopt;
  return webserver::common::error_response(403, "Host must be local");
}

namespace {

runtime::Task<http::Response> checked(std::shared_ptr<const http::Handler> next, http::Request request) {
  if (auto refused = refuse_origin(request)) co_return std::move(*refused);
  if (auto refused = refuse_host(request)) co_return std::move(*refused);
  http::Response response = co_await (*next)(std::move(request));
  co_return response;
}

}  // namespace

http::Handler check_local_origin(http::Handler next) {
  return [next = std::make_shared<const http::Handler>(std::move(next))](http::Request request) {
    return checked(next, std::move(request));
  };
}

}  // namespace quenlo::features::mcp
