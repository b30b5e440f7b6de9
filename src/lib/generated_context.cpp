#include "lib/generated_context.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/capabilities.hpp"
#include "lib/embedded_assets.hpp"
#include "shell/context/scheme.hpp"

namespace quenlo::lib::generated_context {
namespace {

using namespace shell::context;

constexpr std::string_view kProductName = "Quenlo";
constexpr std::string_view kVersion = QUENLO_VERSION;
constexpr std::string_view kIdentifier = "com.quenlo";
constexpr std::string_view kAuthors = "The Quenlo developers";
constexpr std::string_view kDescription = "Quenlo";
constexpr std::string_view kPackageName = "quenlo";
constexpr std::string_view kDevUrl = "http://localhost:1420/";
// Read by nothing: the updater of other platforms' builds.
constexpr std::string_view kUpdateFeed = QUENLO_UPDATE_FEED;
constexpr std::string_view kUpdaterPubkey = QUENLO_UPDATER_PUBKEY;

ContentSecurityPolicy content_security_policy() {
  const std::string self_and_ours = "'self' " + std::string(kPageScheme) + ": quenlo-compat: asset: http://127.0.0.1:* " +
                                    std::string(kPageOriginHttp) + " " + std::string(kPageOriginHttps) +
                                    " http://asset.localhost";
  const std::string ours = self_and_ours.substr(std::string_view("'self' ").size());
  const std::string style = "'self' 'unsafe-inline' " + ours;
  ContentSecurityPolicy csp;
  csp.emplace("base-uri", "'none'");
  csp.emplace("connect-src", "'self' ipc: http://127.0.0.1:*");
  csp.emplace("default-src", self_and_ours);
  csp.emplace("font-src", "data:");
  csp.emplace("form-action", "'none'");
  csp.emplace("frame-src", "http://127.0.0.1:*");
  csp.emplace("img-src", self_and_ours + " data: blob:");
  csp.emplace("media-src", self_and_ours);
  csp.emplace("object-src", "'none'");
  csp.emplace("style-src", style);
  csp.emplace("style-src-attr", "'none'");
  csp.emplace("style-src-elem", style);
  return csp;
}

ShellSettings shell_settings() {
  ShellSettings s;
  s.identity = {.product_name = std::string(kProductName),
                .version = std::string(kVersion),
                .identifier = std::string(kIdentifier)};
  s.app.private_platform_api = true;
  s.app.security.csp = content_security_policy();
  s.app.security.capabilities = {"default", "software-update", "updater"};
  auto dev_url = parse_url(kDevUrl);
  if (!dev_url) throw std::invalid_argument("the development URL does not parse");
  s.build.dev_url = std::move(*dev_url);
  s.build.frontend_dist = "../dist";
  s.bundle = {.active = true,
              .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/AppIcon.icon", "icons/icon.ico"},
              .macos_minimum_system_version = "10.13",
              .macos_hardened_runtime = true,
              .dmg_window_width = 660,
              .dmg_window_height = 400,
              .dmg_app_position = {180, 170},
              .dmg_applications_folder_position = {480, 170},
              .ios_minimum_system_version = "14.0",
              .android_min_sdk = 24,
              .rpm_release = "1"};
  s.facilities = {
      {"deep-link", {{"desktop", {{"schemes", {"quenlo"}}}}}},
      {"updater",
       {{"endpoints", {std::string(kUpdateFeed)}},
        {"pubkey", std::string(kUpdaterPubkey)},
        {"windows", {{"installMode", "passive"}}}}},
  };
  return s;
}

}  // namespace

ApplicationContext build_application_context(EmbeddedAssetTable assets) {
  ShellSettings settings = shell_settings();
  auto owned_assets = std::make_unique<const EmbeddedAssetTable>(std::move(assets));
  auto version = parse_version(kVersion);
  if (!version) throw std::invalid_argument("the version is not a semantic version: " + std::string(kVersion));
  PackageIdentity identity{.name = std::string(kProductName),
                           .version = std::move(*version),
                           .authors = kAuthors,
                           .description = kDescription,
                           .package_name = kPackageName};
  auto manifests = facility_manifests();
  auto allowed = allowed_commands();
  std::map<std::uint64_t, Scope> scopes;
  scopes.emplace(open_url_scope(), Scope{.allow = url_allow_list(), .deny = {}});
  PermissionAuthority authority(std::move(manifests), std::move(allowed), {}, std::move(scopes), {}, false);
  return ApplicationContext{.settings = std::move(settings),
                            .assets = std::move(owned_assets),
                            .default_window_icon = default_window_icon(),
                            .app_icon = std::nullopt,
                            .tray_icon = std::nullopt,
                            .package_info = std::move(identity),
                            .authority = std::move(authority),
                            .global_scripts = std::nullopt};
}

}  // namespace quenlo::lib::generated_context
