#pragma once
// A URL split the way the shell compares URLs: scheme, authority parts and
// the rest, without resolving or normalising anything else.
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::shell::context {

struct UrlParts {
  std::string scheme;                // lower case
  bool has_authority = false;        // "//" follows the scheme
  bool has_userinfo = false;         // an "@" in the authority
  std::string host;                  // lower case; an IPv6 address keeps its brackets
  std::optional<std::string> port{};  // as written after ":", digits only
  std::string rest;                  // path, query and fragment, as written
  bool operator==(const UrlParts&) const = default;
};

// Nothing when `text` has no scheme, or an authority whose port is not
// decimal digits or whose host is empty or unbalanced.
std::optional<UrlParts> parse_url(std::string_view text);

// The path of a URL's rest: everything before its "?" or "#".
std::string_view path_of(std::string_view rest);

}  // namespace quenlo::shell::context
