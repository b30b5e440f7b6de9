/*
 * Wraps an HTTP handler so that a request reaches it after its Origin and Host headers have both
 * been checked. Each check returns a finished 403 response to stop the request, or nullopt to let
 * it go on. Two parsers are at work: the strict one, web_origin_host with host_of_authority,
 * decides whether a host is accepted, while the looser URI grammar starting at uri_chars merely
 * picks which refusal message an Origin gets. Loosening the grammar therefore changes wording, but
 * loosening the strict parser changes who gets in.
 */
#include "features/mcp/origin.hpp"

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "features/webserver/common.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mcp {
namespace {

namespace http = service::http_server;

constexpr std::array<std::string_view, 3> kLocalHosts = {"localhost", "127.0.0.1", "[::1]"};

bool visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    // Through the cast, bytes from 128 up compare as greater than 126 whether or not char is
    // signed.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 1 to 5 digits, at most 65535.
bool is_port(std::string_view text) {
  // The length limit comes first, so value stays at or below 99999 and cannot overflow. "65536"
  // gets through the loop and fails the final comparison.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port": the host as written, brackets
// kept. Whatever else the text holds (a path, userinfo, a second port) stays
// in the host or the port, and neither passes then.
std::optional<std::string_view> host_of_authority(std::string_view text) {
  // For "localhost:8080" end is 9. In "[::1]:80" the first colon lies inside the address, so end
  // is moved just past the bracket, to 5.
  size_t end = text.find(':');
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    end = close + 1;
  }
  // Also taken when no colon was found, as npos is larger than any size. With "localhost:" end is
  // still inside the text, and the empty port is then refused by is_port.
  if (end >= text.size()) return text;
  if (text[end] != ':' || !is_port(text.substr(end + 1))) return std::nullopt;
  return text.substr(0, end);
}

// An origin as browsers send it: "http" or "https", "://", a host and an
// optional port, nothing else. The host as written.
std::optional<std::string_view> web_origin_host(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = utils::ascii_lower(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return host_of_authority(text.substr(separator + 3));
}

// The URI grammar, for telling a text that is no URI at all from one that
// is not a local origin.
// Unreserved characters, sub-delims, percent escapes and `extra` only.
bool uri_chars(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs three characters counted from the percent sign. A text ending in "%4" has
      // two left and is refused before text[i + 2] is read.
      if (text.size() - i < 3 || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!is_alpha(c) && !is_digit(c) && !std::string_view("-._~!$&'()*+,;=").contains(c) &&
               !extra.contains(c)) {
      return false;
    }
  }
  return true;
}

// Takes the text between the brackets: either "v", hex digits, a dot and more text, as in "v1.a",
// or an IPv6 address. A dot at index 1 means there are no hex digits.
bool is_ip_literal(std::string_view inside) {
  if (inside.starts_with('v') || inside.starts_with('V')) {
    const size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (const char c : inside.substr(1, dot - 1))
      if (!is_hex(c)) return false;
    const std::string_view rest = inside.substr(dot + 1);
    // uri_chars accepts percent escapes, which this form does not allow, so they are ruled out
    // separately.
    return rest.find('%') == std::string_view::npos && uri_chars(rest, ":");
  }
  in6_addr address{};
  // inet_pton needs a terminated string and a view into the header has no terminator, hence the
  // copy. It returns 1 for a valid address.
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

// [userinfo "@"] host [":" digits]
bool is_authority(std::string_view text) {
  // Cut at the first "@". A second one stays in the host part, where it is not an accepted
  // character, so the text fails.
  if (const size_t at = text.find('@'); at != std::string_view::npos) {
    if (!uri_chars(text.substr(0, at), ":")) return false;
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !is_ip_literal(text.substr(1, close - 1))) return false;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const size_t colon = text.find(':');
    if (!uri_chars(text.substr(0, colon), "")) return false;
    port = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  for (const char c : port)
    if (!is_digit(c)) return false;
  return true;
}

bool is_path(std::string_view text) { return uri_chars(text, ":@/"); }
bool is_query(std::string_view text) { return uri_chars(text, ":@/?"); }

// "/" path ["?" query]
bool is_origin_form(std::string_view text) {
  const size_t question = text.find('?');
  return text.starts_with('/') && is_path(text.substr(0, question)) &&
         (question == std::string_view::npos || is_query(text.substr(question + 1)));
}

// scheme ":" ["//" authority] path ["?" query]
bool is_absolute_uri(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text.front())) return false;
  for (const char c : text.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = text.substr(colon + 1);
  const size_t question = rest.find('?');
  if (question != std::string_view::npos && !is_query(rest.substr(question + 1))) return false;
  rest = rest.substr(0, question);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (!is_authority(rest.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return is_path(rest);
}

// "null" has no colon and is no absolute URI, but it passes as an authority made of a bare host
// name. An empty text passes the same way.
bool is_uri(std::string_view text) { return is_absolute_uri(text) || is_authority(text) || is_origin_form(text); }

bool is_local(std::string_view host) {
  for (const auto local : kLocalHosts)
    if (host == local) return true;
  return false;
}

}  // namespace

std::optional<http::Response> refuse_origin(const http::Request& request) {
  const auto origin = request.header("origin");
  if (!origin) return std::nullopt;
  if (!visible_ascii_or_tab(*origin)) return webserver::common::error_response(403, "Invalid Origin header");
  const auto host = web_origin_host(*origin);
  // Acceptance is settled here, before the URI grammar is consulted. What follows refuses in
  // either case.
  if (host && is_local(*host)) return std::nullopt;
  if (!is_uri(*origin)) return webserver::common::error_response(403, "Invalid Origin header");
  return webserver::common::error_response(403, "Origin must be local");
}

// A missing Host is refused, whereas a missing Origin passes. The host is lowercased before the
// comparison, so "LOCALHOST:80" is accepted here.
std::optional<http::Response> refuse_host(const http::Request& request) {
  const auto value = request.header("host");
  const auto host = value ? host_of_authority(*value) : std::nullopt;
  if (host && is_local(utils::ascii_lower(*host))) return std::nullopt;
  return webserver::common::error_response(403, "Host must be local");
}

namespace {

// Both parameters are taken by value so that they live in the coroutine frame. References could
// dangle once the calling lambda has returned and the coroutine is suspended.
runtime::Task<http::Response> checked(std::shared_ptr<const http::Handler> next, http::Request request) {
  if (auto refused = refuse_origin(request)) co_return std::move(*refused);
  if (auto refused = refuse_host(request)) co_return std::move(*refused);
  // The request is moved away here, so any further check that reads it has to come before this
  // line.
  http::Response response = co_await (*next)(std::move(request));
  co_return response;
}

}  // namespace

http::Handler check_local_origin(http::Handler next) {
  // The lambda is not a coroutine itself: it hands a copy of the shared pointer to checked, which
  // keeps the handler alive until that request is finished, even if the lambda is destroyed
  // earlier.
  return [next = std::make_shared<const http::Handler>(std::move(next))](http::Request request) {
    return checked(next, std::move(request));
  };
}

}  // namespace quenlo::features::mcp
