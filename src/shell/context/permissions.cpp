/*
 * Decides whether a command call or a URL is permitted. Both decisions end in the same wildcard
 * matcher, which turns a pattern into tokens and runs them over the whole text. check tries the
 * denied grants of a key before the allowed ones, and url_admitted parses the URL once and then
 * tries each allow entry on its parts. The scope caches are guarded by their own mutexes.
 */
#include "shell/context/permissions.hpp"

#include <algorithm>
#include <cctype>

#include "shell/context/url.hpp"
#include "utils/strings.hpp"

namespace quenlo::shell::context {
namespace {

struct Token {
  enum Kind : std::uint8_t { Literal, Any, One } kind;
  char c = 0;
};

// Escapes are resolved here, so the matcher sees an escaped star as an ordinary Literal.
std::optional<std::vector<Token>> tokens_of(std::string_view pattern) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (++i == pattern.size()) return std::nullopt;
      out.push_back({Token::Literal, pattern[i]});
    } else if (c == '*') {
      out.push_back({Token::Any});
    } else if (c == '?') {
      out.push_back({Token::One});
    } else {
      out.push_back({Token::Literal, c});
    }
  }
  return out;
}

// Greedy match with one backtrack point: linear in practice, never exponential.
bool match_tokens(const std::vector<Token>& p, std::string_view s) {
  // star remembers the latest Any token and star_s the text position where its run currently ends.
  // For "a*bc" on "abbc", the first "b" matches, "c" fails on the second "b", and the retry lets
  // the star take one "b" more, after which "bc" fits.
  std::size_t pi = 0, si = 0;
  std::optional<std::size_t> star;
  std::size_t star_s = 0;
  while (si < s.size()) {
    // Must come before the character comparison, since a "*" token carries no character to
    // compare.
    if (pi < p.size() && p[pi].kind == Token::Any) {
      star = pi++;
      star_s = si;
    } else if (pi < p.size() && (p[pi].kind == Token::One || p[pi].c == s[si])) {
      ++pi;
      ++si;
    } else if (star) {
      pi = *star + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Token::Any) ++pi;
  return pi == p.size();
}

bool wildcard(std::string_view pattern, std::string_view text) {
  const auto t = tokens_of(pattern);
  // A pattern that cannot be split into tokens matches nothing. This matters for url_admitted,
  // whose patterns come straight from JSON without passing compile.
  return t && match_tokens(*t, text);
}

bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const WildcardPattern& p) { return p.matches(text); });
}

// A remote grant needs a caller with a remote URL and a local grant needs one without, so neither
// stands in for the other. After that, a match on the window or on the webview label is enough; a
// grant with both lists empty admits nobody.
bool admits(const CommandGrant& grant, const Caller& caller) {
  if (const auto* remote = std::get_if<RemoteOrigin>(&grant.origin)) {
    if (!caller.remote_url || !any_matches(remote->urls, *caller.remote_url)) return false;
  } else if (caller.remote_url) {
    return false;
  }
  return any_matches(grant.windows, caller.window) || any_matches(grant.webviews, caller.webview);
}

bool pattern_admits(std::string_view pattern, std::string_view url, const UrlParts& parts) {
  const auto colon = pattern.find(':');
  if (colon == std::string_view::npos || utils::ascii_lower(pattern.substr(0, colon)) != parts.scheme) return false;
  const std::string_view after = pattern.substr(colon + 1);
  // Patterns such as "mailto:*" have no authority, so everything after the URL's first colon is
  // matched as one text.
  if (!after.starts_with("//")) return wildcard(after, url.substr(url.find(':') + 1));
  if (!parts.has_authority) return false;
  // Without a delimiter the count is npos - 2, which substr clamps to the end of the pattern.
  const std::string_view authority = after.substr(2, after.find_first_of("/?#", 2) - 2);
  std::string_view rest = after.substr(2 + authority.size());
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // A colon with "]" after it belongs to an IPv6 address: "[::1]" has no port, while "[::1]:80"
  // splits into "[::1]" and "80".
  if (const auto c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // Host text is compared whole, so "*" has no wildcard meaning in it.
  if (utils::ascii_lower(host) != parts.host) return false;
  // ":*" still demands an explicit, non-empty port in the URL. Otherwise both sides must have the
  // same port text or both have none.
  if (port && *port == "*") {
    if (!parts.port || parts.port->empty()) return false;
    // The pattern's "*" ran on over whatever follows the port.
    if (rest.empty()) return true;
  } else if (port.has_value() != parts.port.has_value() || (port && *port != *parts.port)) {
    return false;
  }
  // A pattern that stops after the authority admits just the root, not deeper paths.
  if (rest.empty()) return parts.rest.empty() || parts.rest == "/";
  return wildcard(rest, parts.rest);
}

}  // namespace

std::optional<WildcardPattern> WildcardPattern::compile(std::string_view text) {
  if (!tokens_of(text)) return std::nullopt;
  return WildcardPattern(std::string(text));
}

bool WildcardPattern::matches(std::string_view text) const { return wildcard(text_, text); }

// The copy gets a fresh mutex of its own; the entries are assigned in the body so that they are
// read under the other cache's lock.
ScopeCache::ScopeCache(const ScopeCache& other) {
  std::lock_guard lock(other.mutex_);
  entries_ = other.entries_;
}

bool ScopeCache::operator==(const ScopeCache& other) const {
  // Comparing a cache with itself would otherwise lock one mutex twice.
  if (this == &other) return true;
  // Taking both locks together avoids a deadlock when two threads compare the same pair in
  // opposite order.
  std::scoped_lock lock(mutex_, other.mutex_);
  return entries_ == other.entries_;
}

std::size_t ScopeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ScopeCache::put(std::string key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(value));
}

PermissionAuthority::PermissionAuthority(std::map<std::string, FacilityManifest> manifests,
                                         CommandPermissionTable allowed, CommandPermissionTable denied,
                                         std::map<std::uint64_t, Scope> command_scopes,
                                         std::map<std::string, Scope> global_scopes, bool app_commands_covered)
    : manifests_(std::move(manifests)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)),
      app_commands_covered_(app_commands_covered) {
  // One cache per scope id, made from the finished map (sorted, each id once).
  for (const auto& [id, scope] : command_scopes_) scope_caches_.try_emplace(id);
}

Result<const CommandGrant*> PermissionAuthority::check(std::string_view key, const Caller& caller) const {
  const auto refused = [&] { return fail("Command " + std::string(key) + " not allowed by ACL"); };
  // Denials come first, so one matching denied grant outweighs whatever the allowed table holds.
  if (const auto denied = denied_.find(key); denied != denied_.end())
    for (const auto& grant : denied->second)
      if (admits(grant, caller)) return refused();
  const auto allowed = allowed_.find(key);
  if (allowed == allowed_.end()) return refused();
  // The first admitting grant in list order wins. The pointer leads into allowed_, so it must not
  // outlive this object.
  for (const auto& grant : allowed->second)
    if (admits(grant, caller)) return &grant;
  return refused();
}

bool is_facility_key(std::string_view cmd) { return cmd.find('|') != std::string_view::npos; }

bool url_admitted(std::string_view url, const std::vector<nlohmann::json>& allow) {
  const auto parts = parse_url(url);
  if (!parts || parts->has_userinfo) return false;
  for (const auto& entry : allow) {
    // Entries of another shape are skipped without ending the search. The contains test must
    // precede the look-up, because operator[] on a const JSON object requires the key to exist.
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
    if (pattern_admits(entry["url"].get_ref<const std::string&>(), url, *parts)) return true;
  }
  return false;
}

}  // namespace quenlo::shell::context
