/*
 * Cuts a URL into the parts the shell compares. parse_url goes from left to right: the scheme, the
 * authority up to the first "/", "?" or "#", then user information, host and port inside that
 * authority. Scheme and host are lowered; the rest stays as written, ready for path_of.
 */
#include "shell/context/url.hpp"

#include <algorithm>
#include <cctype>

#include "utils/strings.hpp"

namespace quenlo::shell::context {
namespace {

bool scheme_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return scheme_char(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  UrlParts out;
  out.scheme = utils::ascii_lower(scheme);
  std::string_view after = text.substr(colon + 1);
  // "mailto:a@b" ends here, with "a@b" as its rest and no authority.
  if (!after.starts_with("//")) {
    out.rest = std::string(after);
    return out;
  }
  out.has_authority = true;
  after.remove_prefix(2);
  // The authority is cut out before the "@" search, so an "@" in the path is not taken for user
  // information.
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  out.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // Brackets are handled first, since an IPv6 address has colons of its own: "[::1]:80" gives host
  // "[::1]" and port "80".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      has_port = true;
      port = tail.substr(1);
    }
  } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    has_port = true;
    port = authority.substr(c + 1);
  }
  if (host.empty() && !out.has_userinfo && !has_port) {
    // "file:///x": an empty host is what such URLs have.
    if (out.scheme != "file") return std::nullopt;
  } else if (host.empty()) {
    return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  out.host = utils::ascii_lower(host);
  if (has_port) out.port = std::string(port);
  return out;
}

std::string_view path_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("?#")); }

}  // namespace quenlo::shell::context
