#pragma once
// The shell's page scheme: where the web UI's pages are served from, which
// pages count as ours, and what a request of the scheme is answered with.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context/context.hpp"
#include "utils/random.hpp"

namespace quenlo::shell::context {

inline constexpr std::string_view kPageScheme = "quenlo-app";
// Pages load from here.
inline constexpr std::string_view kPageOrigin = "quenlo-app://localhost";
// The same pages as other platforms' webviews address them.
inline constexpr std::string_view kPageOriginHttp = "http://quenlo-app.localhost";
inline constexpr std::string_view kPageOriginHttps = "https://quenlo-app.localhost";

// Whether `uri` is a page of ours: the page scheme on host "localhost", with
// no user information and no port. The shell takes IPC only from such pages.
bool is_own_origin(std::string_view uri);

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // The first header named `name` (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The answer to `uri` on the page scheme: the resolved asset with its type
// and, for a page, its "Content-Security-Policy"; 404 naming the path when
// nothing is stored for it; 500 and no page when no nonce could be drawn.
SchemeResponse serve_page_scheme(const ApplicationContext& context, std::string_view uri,
                                 const utils::random::RandomFill& random = getrandom_fill);

}  // namespace quenlo::shell::context
