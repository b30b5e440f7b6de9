/*
 * Turns a request path into an asset with its MIME type and, for ".html" files, a completed
 * policy. Both entry points normalise the path once and fetch through asset_at: lookup_asset tries
 * one key, resolve_asset up to four. asset_at keeps absence apart from failure, so a missing
 * candidate leads on to the next one while a failure ends the search.
 */
#include "shell/context/resolver.hpp"

#include <array>
#include <utility>

#include "utils/strings.hpp"

namespace quenlo::shell::context {
namespace {

// Extensions are stored in lower case without the dot, as mime_type_of compares them.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {"avif", "image/avif"},     {"css", "text/css"},         {"gif", "image/gif"},
    {"htm", "text/html"},       {"html", "text/html"},       {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},     {"jpg", "image/jpeg"},       {"js", "text/javascript"},
    {"json", "application/json"}, {"map", "application/json"}, {"mjs", "text/javascript"},
    {"otf", "font/otf"},        {"png", "image/png"},        {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},        {"txt", "text/plain"},       {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"}, {"webp", "image/webp"}, {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string key_of(std::string_view path) { return path.starts_with('/') ? std::string(path) : "/" + std::string(path); }

// A path as every look-up takes it: one trailing "/" dropped, percent-decoded.
std::string normalised(std::string_view path) {
  // The slash is dropped before decoding, so an encoded one at the end survives: "a%2F" becomes
  // "a/", while "a/" becomes "a".
  if (path.ends_with('/')) path.remove_suffix(1);
  return percent_decode(path);
}

Error not_found(std::string_view path) {
  return Error::typed("asset-not-found " + std::string(path), AssetNotFound{std::string(path)});
}

// The decoded bytes at `key` as an asset, nothing when absent; a page gets
// its policy.
Result<std::optional<Asset>> asset_at(const Assets& assets, const ContentSecurityPolicy& policy, std::string key,
                                      const utils::random::RandomFill& random) {
  // Must run before the key is moved into the asset; later steps read it from asset.path.
  auto bytes = assets.get(key);
  if (!bytes) return std::optional<Asset>();
  Asset asset{.path = std::move(key), .bytes = std::move(*bytes), .mime_type = {}, .csp = {}};
  asset.mime_type = std::string(mime_type_of(asset.path));
  // Other files are returned here with csp left empty and their bytes unchanged.
  if (!asset.path.ends_with(".html")) return std::optional<Asset>(std::move(asset));
  const auto hashes = assets.csp_hashes(asset.path);
  ServedPage page = TRY_CTX(serve_page(policy, hashes, std::string(asset.bytes.begin(), asset.bytes.end()), random),
                            "page-policy " + asset.path);
  // The page is written back whole, since nonces differ in length from the placeholders they
  // replace.
  asset.bytes.assign(page.html.begin(), page.html.end());
  asset.csp = std::move(page.policy);
  return std::optional<Asset>(std::move(asset));
}

}  // namespace

std::string_view mime_type_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string extension = utils::ascii_lower(path.substr(dot + 1));
  for (const auto& [ext, type] : kMimeTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after "%"; an incomplete or invalid one, such as "%2" at the
    // end or "%zz", is copied as it stands. Decoding is a single pass, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Done on the finished bytes, because one character may span several escapes, as "%C3%A9" does.
  return utils::utf8_lossy(bytes);
}

Result<Asset> lookup_asset(const Assets& assets, const ContentSecurityPolicy& policy, std::string_view key,
                           const utils::random::RandomFill& random) {
  // Unlike resolve_asset, this has no fallback: one key is tried, and the error carries the key as
  // the caller wrote it.
  if (auto found = TRY(asset_at(assets, policy, key_of(normalised(key)), random))) return std::move(*found);
  return std::unexpected(not_found(key));
}

Result<Asset> resolve_asset(const Assets& assets, const ContentSecurityPolicy& policy, std::string_view path,
                            const utils::random::RandomFill& random) {
  std::string decoded = normalised(path);
  // Both "" and "/" arrive here empty and mean the front page.
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.starts_with('/')) {
    decoded.erase(0, 1);
  }
  // The order is the priority. "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and last
  // "/index.html", so an unknown path yields the front page and not-found is left for when that is
  // absent too.
  const std::array<std::string, 4> candidates = {key_of(decoded), key_of(decoded + ".html"),
                                                 key_of(decoded + "/index.html"), "/index.html"};
  for (const auto& candidate : candidates)
    if (auto found = TRY(asset_at(assets, policy, candidate, random))) return std::move(*found);
  return std::unexpected(not_found(path));
}

}  // namespace quenlo::shell::context
