// The application context this program is built with: the same record on
// every build, the identity and settings it fixes, and the permission
// authority with its tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "codec/base64.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/generated_context.hpp"
#include "shell/context/scheme.hpp"
#include "support/command.hpp"

namespace quenlo::lib::generated_context {
namespace {

using namespace shell::context;

// Each test builds a fresh context, so no permission check made in one test can leave anything in
// the caches another test looks at. The reference points into the context and has to stay declared
// after it.
class GeneratedContext : public ::testing::Test {
 protected:
  const ApplicationContext context = build_application_context(embedded_assets());
  const PermissionAuthority& authority = context.authority;
};

TEST_F(GeneratedContext, TwoBuildsAreEqual) {
  const ApplicationContext again = build_application_context(embedded_assets());
  EXPECT_TRUE(again == context);
  // Equal, yet each has caches of its own.
  EXPECT_NE(&again.authority.global_cache(), &authority.global_cache());
  // Only the asset table differs here, which shows that the comparison of two contexts takes the
  // assets into account.
  const ApplicationContext other_assets = build_application_context(EmbeddedAssetTable({}, {}, {}));
  EXPECT_FALSE(other_assets == context);
}

TEST_F(GeneratedContext, TheDefaultIconIsTheBundles32PixelIconAsRgba) {
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  // 32 by 32 pixels with four bytes each make 4096.
  ASSERT_EQ(context.default_window_icon->rgba.size(), 4096u);
  // Referenced in place: both builds point at the same constant pixels.
  EXPECT_EQ(build_application_context(embedded_assets()).default_window_icon->rgba.data(),
            context.default_window_icon->rgba.data());
  // The pixels are compared with the icon file only where ImageMagick's convert is installed;
  // elsewhere this part is skipped without failing. The rgba output is raw, one byte per channel
  // at depth 8, so it can be compared byte for byte.
  if (test_support::have_command("convert")) {
    const auto pixels = test_support::command_output("convert '" QUENLO_ICON_32 "' -depth 8 rgba:-");
    ASSERT_TRUE(pixels);
    EXPECT_EQ(*pixels, std::string(context.default_window_icon->rgba.begin(), context.default_window_icon->rgba.end()));
  }
  EXPECT_FALSE(context.app_icon);
  EXPECT_FALSE(context.tray_icon);
  EXPECT_FALSE(context.global_scripts);
}

TEST_F(GeneratedContext, TheIdentityIsTheProjectsVersionAndName) {
  // The expected version comes from the build's project version, so raising that version needs no
  // change here. It has to be plain numbers, though: a pre-release or build part would fail the
  // two checks for emptiness below.
  const auto expected = parse_version(QUENLO_TEST_PROJECT_VERSION);
  ASSERT_TRUE(expected);
  EXPECT_EQ(context.package_info.version, *expected);
  EXPECT_TRUE(context.package_info.version.pre.empty());
  EXPECT_TRUE(context.package_info.version.build.empty());
  EXPECT_EQ(context.package_info.version.text(), QUENLO_TEST_PROJECT_VERSION);
  EXPECT_EQ(application_version(&context), QUENLO_TEST_PROJECT_VERSION);
  // Without a context the version is an empty string, so callers may pass null.
  EXPECT_EQ(application_version(nullptr), "");
  EXPECT_EQ(context.package_info.name, "Quenlo");
  EXPECT_EQ(context.package_info.description, context.package_info.name);
  EXPECT_EQ(context.package_info.package_name, "quenlo");
  EXPECT_EQ(context.settings.identity.product_name, "Quenlo");
  EXPECT_EQ(context.settings.identity.identifier, "com.quenlo");
  EXPECT_EQ(context.settings.identity.version, QUENLO_TEST_PROJECT_VERSION);
}

TEST_F(GeneratedContext, TheShellCreatesNoWindowAndHandsTheDeepLinksTheirScheme) {
  const auto& s = context.settings;
  EXPECT_TRUE(s.app.windows.empty());
  EXPECT_FALSE(s.app.tray_icon);
  EXPECT_TRUE(s.app.private_platform_api);
  EXPECT_FALSE(s.app.global_script_api);
  EXPECT_EQ(s.app.security.capabilities, (std::vector<std::string>{"default", "software-update", "updater"}));
  EXPECT_FALSE(s.app.security.asset_protocol.enabled);
  EXPECT_FALSE(s.app.security.no_policy_additions);

  // Two facilities' settings, objects with their keys in order.
  EXPECT_EQ(s.facilities.size(), 2u);
  EXPECT_EQ(s.facilities.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["quenlo"]}})"));
  const auto& updater = s.facilities.at("updater");
  std::vector<std::string> keys;
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  // Comparing the whole key list also rules out a fourth setting.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  // The conversion from JSON throws if the endpoint is not a string.
  const std::string feed = updater["endpoints"][0];
  // On the content host the build names (a loopback one in the test build).
  EXPECT_EQ(feed, QUENLO_TEST_CONTENT_HOST "/app-updates/windows-linux/latest.json");
  EXPECT_EQ(updater["windows"], nlohmann::json::parse(R"({"installMode":"passive"})"));
  // A minisign public-key text of two lines: the key id's comment, then the key.
  const std::string pubkey = updater["pubkey"];
  // 152 base64 characters are 38 groups of four. At three bytes a group that gives the 114 bytes
  // checked below, with no padding.
  EXPECT_EQ(pubkey.size(), 152u);
  const auto key_text = codec::base64_decode_strict(pubkey);
  ASSERT_TRUE(key_text);
  const std::string text(key_text->begin(), key_text->end());
  ASSERT_EQ(text.size(), 114u);
  // The first line takes positions 0 to 55 and its newline position 56. The key line therefore
  // starts at 57, is 56 characters long and ends at 112, which leaves position 113 for the final
  // newline: 114 in all.
  EXPECT_EQ(text.find('\n'), 56u);
  EXPECT_TRUE(text.ends_with("\n"));
  const auto key = codec::base64_decode_strict(text.substr(57, 56));
  ASSERT_TRUE(key);
  // 56 characters decode to 42 bytes, the size of a minisign public key: two for the algorithm,
  // eight for the key id and 32 for the key.
  EXPECT_EQ(key->size(), 42u);

  EXPECT_EQ(s.build.dev_url.host, "localhost");
  EXPECT_EQ(s.build.dev_url.port, "1420");
  EXPECT_EQ(s.build.frontend_dist, "../dist");
  EXPECT_EQ(s.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/AppIcon.icon", "icons/icon.ico"}));
  EXPECT_EQ(s.bundle.macos_minimum_system_version, "10.13");
}

TEST_F(GeneratedContext, ThePolicyHasItsTwelveDirectives) {
  const auto& csp = context.settings.app.security.csp;
  // Together with this count, the checks below cover the whole policy, as they name twelve
  // different directives. A new directive has to be added here as well.
  ASSERT_EQ(csp.size(), 12u);
  const std::string ours =
      "'self' quenlo-app: quenlo-compat: asset: http://127.0.0.1:* http://quenlo-app.localhost "
      "https://quenlo-app.localhost http://asset.localhost";
  EXPECT_EQ(csp.at("default-src"), ours);
  EXPECT_EQ(csp.at("img-src"), ours + " data: blob:");
  EXPECT_EQ(csp.at("media-src"), ours);
  // 'self' with its quotes is six characters long, so the rest starts at the space before
  // quenlo-app: and 'unsafe-inline' lands right after 'self'.
  EXPECT_EQ(csp.at("style-src"), "'self' 'unsafe-inline'" + ours.substr(6));
  EXPECT_EQ(csp.at("style-src-elem"), csp.at("style-src"));
  EXPECT_EQ(csp.at("style-src-attr"), "'none'");
  EXPECT_EQ(csp.at("connect-src"), "'self' ipc: http://127.0.0.1:*");
  EXPECT_EQ(csp.at("font-src"), "data:");
  EXPECT_EQ(csp.at("frame-src"), "http://127.0.0.1:*");
  for (const char* none : {"base-uri", "form-action", "object-src"}) EXPECT_EQ(csp.at(none), "'none'") << none;
  // Browsers fall back to default-src when script-src is missing. The list there has no
  // 'unsafe-inline', so the inline permission given to styles does not extend to scripts.
  EXPECT_FALSE(csp.contains("script-src"));
}

TEST_F(GeneratedContext, TheAuthorityHoldsItsTablesAndEmptyCaches) {
  EXPECT_EQ(authority.manifests().size(), 19u);
  EXPECT_EQ(authority.allowed().size(), 142u);
  // The totals are summed over all the lists, so a grant or permission added or lost anywhere
  // shows up here. 142 keys with 143 grants fit one key that has two, window|cursor_position,
  // which the next test looks at.
  std::size_t grants = 0, permissions = 0;
  for (const auto& [key, list] : authority.allowed()) grants += list.size();
  for (const auto& [name, manifest] : authority.manifests()) {
    permissions += manifest.permissions.size();
    EXPECT_TRUE(manifest.default_set) << name;
    EXPECT_EQ(manifest.default_set->description, "") << name;
  }
  EXPECT_EQ(grants, 143u);
  EXPECT_EQ(permissions, 497u);
  EXPECT_TRUE(authority.denied().empty());
  ASSERT_EQ(authority.command_scopes().size(), 1u);
  // The key is the scope id. It is the same 1 that the grant for opener|open_url carries, so the
  // two have to change together.
  const Scope& urls = authority.command_scopes().at(1);
  EXPECT_EQ(urls.allow.size(), 12u);
  EXPECT_TRUE(urls.deny.empty());
  EXPECT_TRUE(authority.global_scopes().empty());
  EXPECT_FALSE(authority.app_commands_covered());
  // There is one cache for each command scope, under the same id. It exists from the start but
  // stays empty here, since nothing has been checked yet.
  ASSERT_EQ(authority.scope_caches().size(), 1u);
  EXPECT_EQ(authority.scope_caches().count(1), 1u);
  EXPECT_EQ(authority.scope_caches().at(1).size(), 0u);
  EXPECT_EQ(authority.global_cache().size(), 0u);
  // The core group names the core facilities' default sets and nothing more.
  const auto& core = authority.manifests().at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->permissions.size(), 9u);
}

TEST_F(GeneratedContext, EveryGrantNamesTheFiveWindowsAndOnlyTheOpenerAScope) {
  // The lists are compared as vectors, so a grant has to name the windows in the order of
  // kWindowLabels as well as name all of them.
  std::vector<std::string> labels(std::begin(kWindowLabels), std::end(kWindowLabels));
  for (const auto& [key, list] : authority.allowed()) {
    for (const auto& grant : list) {
      std::vector<std::string> windows;
      for (const auto& p : grant.windows) windows.push_back(p.text());
      EXPECT_EQ(windows, labels) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_TRUE(std::holds_alternative<LocalOrigin>(grant.origin)) << key;
      EXPECT_EQ(grant.scope_id, key == "opener|open_url" ? std::optional<std::uint64_t>(1) : std::nullopt) << key;
    }
    // Each granted key is one its facility's manifest defines.
    const std::string facility = key.substr(0, key.find('|'));
    std::string op = key.substr(key.find('|') + 1);
    std::replace(op.begin(), op.end(), '_', '-');
    // This has to stop the test, because at() on the next line throws for a facility without a
    // manifest.
    ASSERT_TRUE(authority.manifests().contains(facility)) << key;
    EXPECT_TRUE(authority.manifests().at(facility).permissions.contains("allow-" + op)) << key;
  }
  const auto& cursor = authority.allowed().at("window|cursor_position");
  ASSERT_EQ(cursor.size(), 2u);
  // The two grants are equal, so the second widens nothing; it only accounts for the extra one in
  // the total of grants.
  EXPECT_EQ(cursor[0], cursor[1]);
  for (const char* key : {"window|close", "window|minimize", "window|show", "window|set_focus",
                          "window|toggle_maximize", "window|start_dragging",
                          "window|internal_toggle_maximize", "app|default_window_icon", "deep-link|register"})
    EXPECT_TRUE(authority.allowed().contains(key)) << key;
}

TEST_F(GeneratedContext, TheCheckAdmitsTheFiveWindowsAndRefusesTheRestWithTheAclText) {
  for (const std::string_view window : kWindowLabels) {
    const auto admitted = authority.check("window|close", {.window = window, .webview = window});
    ASSERT_TRUE(admitted) << window;
    // The check gives back a pointer to the grant in the authority's own table, not a copy, so the
    // result is usable only as long as the authority lives.
    EXPECT_EQ(*admitted, &authority.allowed().at("window|close").front());
  }
  const auto other = authority.check("window|close", {.window = "other", .webview = "other"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Command window|close not allowed by ACL");
  // The window is one of the five, but every grant is for the local origin, so a remote address is
  // enough to be refused. The message is the same as for an unknown window and does not tell which
  // condition failed.
  const auto remote = authority.check("window|close", {.window = "main", .webview = "main", .remote_url = "https://x/"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "Command window|close not allowed by ACL");
  // Here the window and the origin would both do, but the command itself has no grant for them.
  EXPECT_EQ(authority.check("window|set_size", {.window = "main", .webview = "main"}).error().message(),
            "Command window|set_size not allowed by ACL");
}

}  // namespace
}  // namespace quenlo::lib::generated_context
