// The policy of a served page, parsed back: the configured directives, the
// script hashes, and a fresh nonce that the page and the header share.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "lib/embedded_assets.hpp"
#include "lib/generated_context.hpp"
#include "shell/context/asset_tables.hpp"
#include "shell/context/policy.hpp"
#include "shell/context/scheme.hpp"

namespace quenlo::shell::context {
namespace {

using Parsed = std::map<std::string, std::vector<std::string>>;

// Splits a policy at ";" and each directive at white space, the first word being its name:
// "style-src 'self' 'nonce-1'" gives "style-src" with two sources. Sources keep their order, names
// come out sorted, and a name that occurs twice gathers its sources in one list.
Parsed parse(std::string_view policy) {
  Parsed out;
  std::stringstream directives{std::string(policy)};
  std::string directive;
  while (std::getline(directives, directive, ';')) {
    std::stringstream words(directive);
    std::string name, source;
    words >> name;
    auto& sources = out[name];
    while (words >> source) sources.push_back(source);
  }
  return out;
}

// Puts a made-up directive name in front so that parse() can split a bare source list; the text
// must therefore contain no ";".
std::vector<std::string> words(std::string_view text) { return parse("x " + std::string(text))["x"]; }

std::string body(const SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Matches attributes whose value is all decimal digits and collects the digits without the quotes,
// in page order and with duplicates kept.
std::vector<std::string> nonces_in(const std::string& html) {
  std::vector<std::string> out;
  const std::regex nonce("nonce=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), nonce); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Holds a function rather than a table, so that a table is made only when a test asks for it.
struct Table {
  const char* name;
  EmbeddedAssetTable (*table)();
};

class ServedPolicy : public ::testing::TestWithParam<Table> {
 protected:
  // Built anew for each test from the table its parameter names.
  ApplicationContext context = lib::generated_context::build_application_context(GetParam().table());
};

TEST_P(ServedPolicy, HoldsTheConfiguredDirectivesTheScriptHashesAndThePagesNonce) {
  const auto response = serve_page_scheme(context, "quenlo-app://localhost/");
  ASSERT_EQ(response.status, 200) << body(response);
  const Parsed served = parse(response.header("Content-Security-Policy").value_or(""));
  const auto& configured = context.settings.app.security.csp;
  // The configuration has 12 directives and none of them is "script-src". Serving adds that one,
  // so the header is expected to carry 13 names.
  ASSERT_EQ(configured.size(), 12u);
  std::vector<std::string> names;
  for (const auto& [name, sources] : served) names.push_back(name);
  std::vector<std::string> expected_names{"script-src"};
  for (const auto& [name, sources] : configured) expected_names.push_back(name);
  // The served names come out of a map and are already sorted, so the expected ones must be sorted
  // before the two lists can be compared.
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names, expected_names);

  // "'self'", then one hash per script asset, in the table's order.
  std::vector<std::string> script{"'self'"};
  const auto hashes = context.assets->csp_hashes("/index.html");
  std::size_t scripts = 0;
  // Each comparison yields a bool that counts as 0 or 1, so this adds up the script files.
  for (const auto& [key, stream] : context.assets->entries()) scripts += key.ends_with(".js") || key.ends_with(".mjs");
  EXPECT_EQ(hashes.size(), scripts);
  for (const auto& h : hashes) script.emplace_back(h.text);
  EXPECT_EQ(served.at("script-src"), script);

  // The one nonce of the page, at the end of "style-src".
  const std::vector<std::string> page_nonces = nonces_in(body(response));
  ASSERT_EQ(page_nonces.size(), 1u);
  auto style = words(configured.at("style-src"));
  style.push_back("'nonce-" + page_nonces[0] + "'");
  EXPECT_EQ(served.at("style-src"), style);

  for (const auto& [name, sources] : configured) {
    // "style-src" was checked above with its nonce; the other directives must arrive exactly as
    // configured.
    if (name == "style-src") continue;
    EXPECT_EQ(served.at(name), words(sources)) << name;
  }
}

TEST_P(ServedPolicy, EveryRequestDrawsItsOwnNonce) {
  // Both requests go through the same context, so a nonce stored with the context instead of drawn
  // for each request would show up as equal here.
  const auto first = serve_page_scheme(context, "quenlo-app://localhost/");
  const auto second = serve_page_scheme(context, "quenlo-app://localhost/");
  const auto a = nonces_in(body(first));
  const auto b = nonces_in(body(second));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a, b);
}

TEST_P(ServedPolicy, AFailingRandomSourceServesNoPage) {
  // A random source reports failure by returning false; it is passed as the third argument in
  // place of the default one.
  const auto failing = [](std::span<unsigned char>) { return false; };
  const auto page = serve_page_scheme(context, "quenlo-app://localhost/", failing);
  EXPECT_EQ(page.status, 500);
  // Neither the page nor its policy may leave with the error, since a page without a fresh nonce
  // must not be shown.
  EXPECT_EQ(body(page).find("<html"), std::string::npos);
  EXPECT_FALSE(page.header("Content-Security-Policy"));
  // What needs no nonce is still served.
  const auto script = serve_page_scheme(context, "quenlo-app://localhost" + std::string(context.assets->entries()[0].first),
                                        failing);
  EXPECT_EQ(script.status, 200);
}

// Runs each test of the suite on both tables. The last argument puts the table's name into the
// test's name, which then ends in "/fixture" or "/shipped".
INSTANTIATE_TEST_SUITE_P(Tables, ServedPolicy,
                         ::testing::Values(Table{"fixture", &test::fixture_assets},
                                           Table{"shipped", &lib::embedded_assets}),
                         [](const auto& info) { return std::string(info.param.name); });

// Random bytes 1, 2, 3, … so that the nonces are known.
utils::random::RandomFill counting() {
  // The counter sits behind a shared pointer, so copies of the returned function go on with one
  // count instead of each starting again at 1.
  return [next = std::make_shared<unsigned char>(1)](std::span<unsigned char> out) {
    for (auto& b : out) b = (*next)++;
    return true;
  };
}

// The nonce expected when the eight random bytes are first, first + 1 and so on: they are read as
// one 64-bit integer in the machine's byte order and printed in decimal. On a little-endian
// machine nonce_of(1) is 0x0807060504030201, or 578437695752307201.
std::string nonce_of(unsigned char first) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, 8);
  return std::to_string(value);
}

TEST(PagePolicy, EachPlaceholderGetsItsNonceInPageOrder) {
  const ContentSecurityPolicy configured{{"style-src", "'self' 'unsafe-inline'"}, {"img-src", "'self'"}};
  // The second style placeholder stands in plain text, not in an attribute, and is still replaced:
  // replacement goes by the text alone.
  const std::string html = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\"></style><p>" +
                           std::string(kStyleNoncePlaceholder) + "</p><script nonce=\"" +
                           std::string(kScriptNoncePlaceholder) + "\"></script>";
  // One hash of each kind, to show that each goes to its own directive.
  const CspHashSource hashes[] = {{CspHashSource::Kind::Script, "'sha256-a'"}, {CspHashSource::Kind::Style, "'sha256-b'"}};
  const auto page = serve_page(configured, hashes, html, counting());
  ASSERT_TRUE(page) << page.error().render();
  // Scripts first, then styles; each kind in page order.
  const std::string script = nonce_of(1), style1 = nonce_of(9), style2 = nonce_of(17);
  EXPECT_EQ(page->html, "<style nonce=\"" + style1 + "\"></style><p>" + style2 + "</p><script nonce=\"" + script +
                            "\"></script>");
  const Parsed served = parse(page->policy);
  // "script-src" is not configured, so it starts from "'self'". In both directives the nonces
  // follow the base sources and the hashes come last.
  EXPECT_EQ(served.at("script-src"), (std::vector<std::string>{"'self'", "'nonce-" + script + "'", "'sha256-a'"}));
  EXPECT_EQ(served.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + style1 + "'",
                                                               "'nonce-" + style2 + "'", "'sha256-b'"}));
  EXPECT_EQ(served.at("img-src"), std::vector<std::string>{"'self'"});
}

TEST(PagePolicy, APageWithNothingToAddKeepsThePolicyAsConfigured) {
  const ContentSecurityPolicy configured{{"default-src", "'self'"}};
  // The failing random source does no harm because the page has no placeholder to fill. With no
  // hashes either, not even a "script-src" is added.
  const auto page = serve_page(configured, {}, "<p>plain</p>", [](std::span<unsigned char>) { return false; });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->policy, "default-src 'self'");
  EXPECT_EQ(page->html, "<p>plain</p>");
}

}  // namespace
}  // namespace quenlo::shell::context
