#pragma once
// What the web UI's windows may call of the shell's own facilities: the
// granted command keys, their scopes, the facility manifests they were
// resolved from, and the one check every such call passes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace quenlo::shell::context {

// "*" any run of characters ("/" and ":" included), "?" one character, "\"
// takes the next character literally.
class WildcardPattern {
 public:
  // Nothing for a pattern that ends in a lone "\".
  static std::optional<WildcardPattern> compile(std::string_view text);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }
  bool operator==(const WildcardPattern&) const = default;

 private:
  explicit WildcardPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Where a granted call may come from: a page the shell serves from the
// embedded assets, or remote pages whose URL matches.
struct LocalOrigin {
  bool operator==(const LocalOrigin&) const = default;
};
struct RemoteOrigin {
  std::vector<WildcardPattern> urls;
  bool operator==(const RemoteOrigin&) const = default;
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_id{};
  std::vector<WildcardPattern> windows{};
  std::vector<WildcardPattern> webviews{};
  std::variant<LocalOrigin, RemoteOrigin> origin{};
  bool operator==(const CommandGrant&) const = default;
};

// Command key ("<facility>|<operation>") -> its grants, in key order.
using CommandPermissionTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct Scope {
  std::vector<nlohmann::json> allow{};
  std::vector<nlohmann::json> deny{};
  bool operator==(const Scope&) const = default;
};

// The opener's allow entries: {"url": pattern} each.
using UrlAllowList = std::vector<nlohmann::json>;

struct Permission {
  std::string identifier;
  std::optional<std::string> description{};
  std::vector<std::string> allow{};  // operations
  std::vector<std::string> deny{};
  std::optional<Scope> scope{};
  std::optional<std::vector<std::string>> platforms{};
  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
  bool operator==(const PermissionSet&) const = default;
};

struct FacilityManifest {
  std::optional<PermissionSet> default_set{};
  std::map<std::string, Permission> permissions{};
  std::map<std::string, PermissionSet> sets{};
  bool operator==(const FacilityManifest&) const = default;
};

// A cache of resolved scope entries; the shell's to fill at run time.
class ScopeCache {
 public:
  ScopeCache() = default;
  ScopeCache(const ScopeCache& other);
  ScopeCache& operator=(const ScopeCache&) = delete;
  bool operator==(const ScopeCache& other) const;
  std::size_t size() const;
  void put(std::string key, nlohmann::json value);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> entries_;
};

// Who makes a call: the window and webview labels, and for a page that is
// not ours, its URL.
struct Caller {
  std::string_view window;
  std::string_view webview;
  std::optional<std::string_view> remote_url{};
};

class PermissionAuthority {
 public:
  PermissionAuthority(std::map<std::string, FacilityManifest> manifests, CommandPermissionTable allowed,
                      CommandPermissionTable denied, std::map<std::uint64_t, Scope> command_scopes,
                      std::map<std::string, Scope> global_scopes, bool app_commands_covered);

  // The grant that admits the call, or "Command <key> not allowed by ACL".
  Result<const CommandGrant*> check(std::string_view key, const Caller& caller) const;

  const std::map<std::string, FacilityManifest>& manifests() const { return manifests_; }
  const CommandPermissionTable& allowed() const { return allowed_; }
  const CommandPermissionTable& denied() const { return denied_; }
  const std::map<std::uint64_t, Scope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, Scope>& global_scopes() const { return global_scopes_; }
  // Whether the program's own IPC commands are looked up too.
  bool app_commands_covered() const { return app_commands_covered_; }
  const std::map<std::uint64_t, ScopeCache>& scope_caches() const { return scope_caches_; }
  const ScopeCache& global_cache() const { return global_cache_; }

  bool operator==(const PermissionAuthority&) const = default;

 private:
  std::map<std::string, FacilityManifest> manifests_;
  CommandPermissionTable allowed_;
  CommandPermissionTable denied_;
  std::map<std::uint64_t, Scope> command_scopes_;
  std::map<std::string, Scope> global_scopes_;
  bool app_commands_covered_ = false;
  std::map<std::uint64_t, ScopeCache> scope_caches_;
  ScopeCache global_cache_;
};

// A shell facility's operation, as opposed to one of the program's own
// commands (whose names never hold "|").
bool is_facility_key(std::string_view cmd);

// Whether `url` may be opened under `allow` ({"url": pattern} entries). The
// URL is parsed first: one with userinfo is refused, and a pattern with an
// authority ("scheme://host:port…") admits only that scheme, host and port
// (":*" any port) before its rest is matched; other patterns match the text
// after the scheme.
bool url_admitted(std::string_view url, const std::vector<nlohmann::json>& allow);

}  // namespace quenlo::shell::context
