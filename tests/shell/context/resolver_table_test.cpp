// The resolver and the page scheme on the generated tables: the fixture the
// engine test serves and the web UI the program ships.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "lib/embedded_assets.hpp"
#include "lib/generated_context.hpp"
#include "shell/context/asset_tables.hpp"
#include "shell/context/resolver.hpp"
#include "shell/context/scheme.hpp"

namespace quenlo::shell::context {
namespace {

// source_dir is the folder whose files the table must reproduce; the tests read it at run time and
// compare byte for byte.
struct Shipped {
  const char* name;
  EmbeddedAssetTable (*table)();
  const char* source_dir;
};

// Reads in binary mode so that line ends stay as stored. A file that cannot be opened gives an
// empty string, which is why the entry page is checked for being non-empty before it is compared.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class GeneratedTable : public ::testing::TestWithParam<Shipped> {
 protected:
  // assets and policy below refer into this context, so it must stay declared before them.
  ApplicationContext context = lib::generated_context::build_application_context(GetParam().table());
  const Assets& assets = *context.assets;
  const ContentSecurityPolicy& policy = context.settings.app.security.csp;
};

TEST_P(GeneratedTable, EveryRouteWithoutAFileIsTheEntryPageWithItsPolicy) {
  const std::string source = read(std::string(GetParam().source_dir) + "/index.html");
  ASSERT_FALSE(source.empty());
  // The table holds the page as written; the look-up wants the leading "/".
  EXPECT_EQ(assets.get("/index.html"), std::vector<std::uint8_t>(source.begin(), source.end()));
  EXPECT_FALSE(assets.get("index.html"));
  // The list mixes routes, wrong case, a folder and missing scripts. Even a missing ".js" is
  // answered with the entry page as "text/html" rather than with an error.
  for (const char* path : {"", "/", "/settings", "/%69ndex.html", "/Index.html", "/assets/x.js", "/assets/",
                           "/assets/safari-compat/missing.js", "index.html", "/index.html"}) {
    const auto page = resolve_asset(assets, policy, path);
    ASSERT_TRUE(page) << path << ": " << page.error().render();
    EXPECT_EQ(page->path, "/index.html") << path;
    EXPECT_EQ(page->mime_type, "text/html") << path;
    ASSERT_TRUE(page->csp) << path;
    const std::string html(page->bytes.begin(), page->bytes.end());
    EXPECT_EQ(html.find(kStyleNoncePlaceholder), std::string::npos) << path;
    // The nonces differ on each request, so they are turned back into the placeholder before
    // comparing. Equality with the source then shows that serving changed nothing else in the
    // page.
    EXPECT_EQ(std::regex_replace(html, std::regex("nonce=\"[0-9]+\""), "nonce=\"" + std::string(kStyleNoncePlaceholder) + "\""),
              source)
        << path;
  }
}

TEST_P(GeneratedTable, ScriptsAndStyleSheetsAreServedAsStoredWithoutAPolicy) {
  for (const auto& [key, stream] : assets.entries()) {
    // Pages are left out because serving rewrites their nonces; the other files must come back
    // unchanged.
    if (key.ends_with(".html")) continue;
    const auto asset = resolve_asset(assets, policy, key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->path, key);
    EXPECT_FALSE(asset->csp) << key;
    // The key brings the slash between folder and file, so source_dir must not end in one.
    EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), read(GetParam().source_dir + std::string(key)))
        << key;
  }
}

TEST_P(GeneratedTable, ThePageSchemeSendsThePolicyAsAHeader) {
  // The query and the fragment are dropped, and "/settings" has no file of its own, so this is the
  // entry page with its policy.
  const auto response = serve_page_scheme(context, std::string(kPageOrigin) + "/settings?tab=general#top");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "text/html");
  ASSERT_TRUE(response.header("Content-Security-Policy"));
  // The key already begins with "/", which substr(1) removes because one is added before it. The
  // first entry has to be something other than a page for the missing header to hold.
  const auto script = serve_page_scheme(context, std::string(kPageOrigin) + "/" + std::string(assets.entries()[0].first.substr(1)));
  EXPECT_EQ(script.status, 200);
  EXPECT_FALSE(script.header("Content-Security-Policy"));
}

TEST_P(GeneratedTable, HoldsEveryFileOfItsTreeAndHashesOnlyTheEntryPage) {
  // A file left out would be a page's import that fails only in the window.
  std::set<std::string> files;
  const std::filesystem::path top(GetParam().source_dir);
  // Paths are taken relative to the top folder and written with forward slashes on every platform,
  // so a file assets/app.js becomes "/assets/app.js", the form of the table's keys.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
    if (entry.is_regular_file()) files.insert("/" + entry.path().lexically_relative(top).generic_string());
  std::set<std::string> keys;
  for (const auto& [key, stream] : assets.entries()) keys.emplace(key);
  // Comparing whole sets catches both a file missing from the table and a key whose file is gone.
  EXPECT_EQ(keys, files);
  const auto table = GetParam().table();
  ASSERT_EQ(table.pages().size(), 1u);
  EXPECT_EQ(table.pages()[0].page, "/index.html");
}

// Each table is paired with its own folder, whose path comes from a macro set by the build.
INSTANTIATE_TEST_SUITE_P(Tables, GeneratedTable,
                         ::testing::Values(Shipped{"fixture", &test::fixture_assets, QUENLO_FIXTURE_WEBUI},
                                           Shipped{"shipped", &lib::embedded_assets, QUENLO_SHIPPED_WEBUI}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlo::shell::context
