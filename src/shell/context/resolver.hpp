#pragma once
// How a request path becomes an asset of the table: the key, the fallbacks
// that serve the web UI's routes, the MIME type and, for a page, its policy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "shell/context/assets.hpp"
#include "shell/context/settings.hpp"
#include "utils/random.hpp"

namespace quenlo::shell::context {

// Carried by the error of a path that names no asset (a scheme's 404); any
// other failure is the server's (a page whose nonce could not be drawn).
struct AssetNotFound {
  std::string path;
};

struct Asset {
  std::string path;  // the key that hit
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
  std::optional<std::string> csp;  // for a page
};

// By the path's extension, from our own table; else "application/octet-stream".
std::string_view mime_type_of(std::string_view path);

// %XX sequences decoded, then each invalid UTF-8 sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The asset stored under exactly `key` (a leading "/" optional, one trailing
// "/" dropped, percent-decoded). Fails with "asset-not-found <key>".
Result<Asset> lookup_asset(const Assets& assets, const ContentSecurityPolicy& policy, std::string_view key,
                           const utils::random::RandomFill& random = getrandom_fill);

// The asset a request path names: the path's key, then with ".html", then
// with "/index.html", then "/index.html". Fails with "asset-not-found <path>"
// when none is stored.
Result<Asset> resolve_asset(const Assets& assets, const ContentSecurityPolicy& policy, std::string_view path,
                            const utils::random::RandomFill& random = getrandom_fill);

}  // namespace quenlo::shell::context
