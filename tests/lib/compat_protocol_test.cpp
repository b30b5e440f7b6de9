// The compatibility scheme on a table of its own: the fallback page for "/"
// and every route, the compatibility assets by their path, and 404 with the
// name that was not found for everything else.
#include <gtest/gtest.h>

#include "lib/compat_protocol.hpp"
#include "lib/generated_context.hpp"
#include "shell/context/asset_tables.hpp"

namespace quenlo::lib {
namespace {

std::string body(const shell::context::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The word after the closing tag tells this page from the index page, and the placeholder sits
// where the style nonce belongs.
constexpr const char* kCompatPage = "<style nonce=\"__QUENLO_STYLE_NONCE__\"></style>compat";

// The table holds an app.js both inside and outside the safari-compat folder, with different text,
// so a lookup that confused the two paths would show in the body.
class CompatProtocol : public ::testing::Test {
 protected:
  test::TestAssets assets{test::Files{{"/index.html", "<p>index</p>"},
                           {"/compat.html", kCompatPage},
                           {"/assets/app.js", "main();"},
                           {"/assets/safari-compat/app.js", "compat();"},
                           {"/assets/safari-compat/app.css", "p{}"}}};
  // The context is built from the table in assets, so assets has to be declared first; that also
  // makes it outlive the context.
  shell::context::ApplicationContext context = generated_context::build_application_context(assets.table());
};

TEST_F(CompatProtocol, RoutesGetTheCompatibilityPageWithoutAPolicyHeader) {
  // The last two have a dot only in the query or the fragment, and such a dot must not make a
  // route look like a request for a file.
  for (const char* uri : {"quenlo-compat://localhost/", "quenlo-compat://localhost/settings",
                          "quenlo-compat://localhost/settings/", "quenlo-compat://localhost/settings/general",
                          "quenlo-compat://localhost/settings?tab=a.b", "quenlo-compat://localhost/#x.y"}) {
    const auto r = compat_protocol(context, uri);
    EXPECT_EQ(r.status, 200) << uri;
    const std::string page = body(r);
    // The nonce put into the page is not known here. The test therefore checks that the end of the
    // page is intact and that the placeholder is gone.
    EXPECT_TRUE(page.ends_with("</style>compat")) << uri << ": " << page;
    EXPECT_EQ(page.find("__QUENLO_STYLE_NONCE__"), std::string::npos) << uri;
    // Exactly two headers leaves no room for a policy header, and it makes the two index accesses
    // below valid.
    ASSERT_EQ(r.headers.size(), 2u) << uri;
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"})) << uri;
    EXPECT_EQ(r.headers[1],
              (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "quenlo-compat://localhost"}))
        << uri;
  }
}

TEST_F(CompatProtocol, CompatibilityAssetsAreServedByTheirPath) {
  for (const char* uri : {"quenlo-compat://localhost/assets/safari-compat/app.js",
                          "quenlo-compat://localhost/assets/safari-compat/app.js?v=2"}) {
    const auto r = compat_protocol(context, uri);
    EXPECT_EQ(r.status, 200) << uri;
    // The query takes no part in the lookup, and the body is that of the compatibility script, not
    // "main();" from /assets/app.js.
    EXPECT_EQ(body(r), "compat();") << uri;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript") << uri;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "quenlo-compat://localhost") << uri;
    EXPECT_FALSE(r.header("Content-Security-Policy")) << uri;
  }
  EXPECT_EQ(compat_protocol(context, "quenlo-compat://localhost/assets/safari-compat/app.css").header("Content-Type"),
            "text/css");
}

TEST_F(CompatProtocol, EverythingElseIsNotFoundByTheNameLookedFor) {
  // The first three files are in the table and are still refused, the fallback page's own path
  // among them. The name in the message has lost its query. It keeps the leading slash for these
  // three but has none for a path under assets/safari-compat.
  const struct {
    const char* uri;
    const char* name;
  } cases[] = {
      {"quenlo-compat://localhost/compat.html", "/compat.html"},
      {"quenlo-compat://localhost/assets/app.js", "/assets/app.js"},
      {"quenlo-compat://localhost/index.html?x=1", "/index.html"},
      {"quenlo-compat://localhost/assets/safari-compat/missing.js", "assets/safari-compat/missing.js"},
      {"quenlo-compat://localhost/assets/safari-compat/missing.js?v=1", "assets/safari-compat/missing.js"},
  };
  for (const auto& c : cases) {
    const auto r = compat_protocol(context, c.uri);
    EXPECT_EQ(r.status, 404) << c.uri;
    EXPECT_EQ(body(r), "Safari compatibility asset not found: " + std::string(c.name)) << c.uri;
    // The whole list is compared, so a 404 carries no Access-Control-Allow-Origin header, unlike
    // the answers with status 200.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/plain; charset=utf-8"}}))
        << c.uri;
  }
}

// This has a suite name of its own because GoogleTest does not allow TEST and TEST_F in one suite,
// and the fixture's table always has the page that must be absent here.
TEST(CompatProtocolWithoutItsPage, RoutesAreNotFoundAsTheFallbackPage) {
  test::TestAssets assets(test::Files{{"/index.html", "<p>index</p>"}});
  const auto context = generated_context::build_application_context(assets.table());
  const auto r = compat_protocol(context, "quenlo-compat://localhost/settings");
  EXPECT_EQ(r.status, 404);
  // The name reported is the fallback page's, not the route "/settings" that was asked for.
  EXPECT_EQ(body(r), "Safari compatibility asset not found: compat.html");
}

}  // namespace
}  // namespace quenlo::lib
