// The asset table and its resolver on tables made here: exact keys, fresh
// buffers, damaged and oversized streams, the candidates in their order and
// the MIME types.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "lib/generated_context.hpp"
#include "shell/context/asset_tables.hpp"
#include "shell/context/resolver.hpp"
#include "shell/context/scheme.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"

// The largest single allocation while `g_watching` is on: the decoder's bound
// must hold for what it allocates, not only for what it returns.
namespace {
// Switched on only around the one look-up being measured, so that the rest of the test program's
// allocations do not count.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Replaces the allocation function of the whole test program, not just of this test, so it must
// behave like the standard one: it either returns memory or throws std::bad_alloc.
void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange loads the current maximum into seen. The loop therefore ends when this
    // size is stored or when another thread has recorded one at least as large, and a smaller size
    // cannot overwrite a larger one.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must end in free, because the memory comes from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quenlo::shell::context {
namespace {

using test::TestAssets;

// Gives an absent result a text of its own, so that a failed comparison prints it instead of
// reading an empty optional.
std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<nothing>";
}

// The resolver wants a policy, but the tests that pass this one look only at which asset was found
// or which error came back.
const ContentSecurityPolicy kNoPolicy;

TEST(EmbeddedAssetTable, LooksUpTheExactKeyIntoAFreshBuffer) {
  const TestAssets assets({{"/index.html", "<p>page</p>"}, {"/assets/app.js", "run();"}});
  const auto table = assets.table();
  EXPECT_EQ(text_of(table.get("/index.html")), "<p>page</p>");
  // Near misses: no leading slash, another case, a shortened name, a trailing slash, nothing at
  // all and the bare root. The table itself tries no alternatives; that is left to resolve_asset.
  for (const char* key : {"index.html", "/Index.html", "/index.htm", "/index.html/", "", "/"})
    EXPECT_FALSE(table.get(key)) << key;
  const auto first = table.get("/assets/app.js");
  const auto second = table.get("/assets/app.js");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->data(), second->data()) << "each look-up owns its buffer";
  // Iteration lends the stored streams, in key order.
  const auto entries = table.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "/assets/app.js");
  EXPECT_EQ(entries[1].first, "/index.html");
  // An entry holds the compressed stream, so it is decoded first; "<p>page</p>" is 3 + 4 + 4 = 11
  // bytes. A failed decode would count as 0 bytes and fail the check.
  EXPECT_EQ(decode_brotli(entries[1].second).value_or(std::vector<std::uint8_t>{}).size(), 11u);
  // A page's hashes are the global list's, here none.
  EXPECT_TRUE(table.csp_hashes("/index.html").empty());
}

TEST(EmbeddedAssetTable, ADamagedStreamIsAbsentAndTheResolverGoesOn) {
  TestAssets assets({{"/index.html", "<p>page</p>"}, {"/assets/app.js", "run();"}});
  // This is a reference to the stream held inside assets, so the damage done through it is what
  // the table taken further down sees.
  auto& stream = assets.stream("/assets/app.js");
  // Flips every bit of the last byte and leaves the length as it was.
  stream.back() ^= 0xff;
  // The reference decoder agrees that the stream is damaged.
  if (test_support::have_command("brotli")) {
    test_support::TempDir dir;
    const auto file = dir.path() / "app.js.br";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
    EXPECT_FALSE(test_support::run_command("brotli -t '" + file.string() + "' 2>/dev/null").ok());
  }
  const auto table = assets.table();
  EXPECT_FALSE(table.get("/assets/app.js"));
  // A stream that does not decode counts as a missing file, so the resolver moves on through its
  // candidates and ends at the entry page instead of reporting an error.
  const auto resolved = resolve_asset(table, kNoPolicy, "/assets/app.js");
  ASSERT_TRUE(resolved) << resolved.error().render();
  EXPECT_EQ(resolved->path, "/index.html");
  // Cut short, it is absent as well.
  stream.resize(stream.size() / 2);
  // of_streams stores the shortened bytes as they are. The temporary TestAssets lives until the
  // end of the full expression, so its table is still valid when get runs.
  EXPECT_FALSE(TestAssets::of_streams({{"/a.js", stream}}).table().get("/a.js"));
}

TEST(EmbeddedAssetTable, AStreamPastTheBoundGivesNothingAndNeverAllocatesPastIt) {
  // The two contents differ by a single byte: one decodes to exactly the bound, the other to one
  // byte more, so an off-by-one in either direction fails the test.
  const std::string just_fits(kMaxDecodedAssetSize, 'a');
  // Quality 1 rather than the default 11 keeps the compression of such a large input quick.
  const auto fits = test::brotli(just_fits, 1);
  auto over = test::brotli(just_fits + 'a', 1);
  // The stored stream is under 1 MiB, so it is what the stream decodes to that makes it too large.
  ASSERT_LT(over.size(), 1024u * 1024u);
  const auto assets = TestAssets::of_streams({{"/fits.js", fits}, {"/over.js", over}});
  const auto table = assets.table();

  // The order matters: the maximum is reset before watching starts, and watching stops before the
  // assertions, whose own allocations would otherwise be counted.
  g_largest = 0;
  g_watching = true;
  const auto refused = table.get("/over.js");
  g_watching = false;
  EXPECT_FALSE(refused);
  // The limit applies to the largest single request, not to the sum of all requests.
  EXPECT_LE(g_largest.load(), kMaxDecodedAssetSize);

  const auto kept = table.get("/fits.js");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), kMaxDecodedAssetSize);
}

TEST(AssetResolver, TriesThePathWithHtmlThenAsAFolderThenTheEntryPage) {
  const TestAssets assets({{"/index.html", "index"},
                           {"/settings.html", "settings"},
                           {"/docs.html", "docs page"},
                           {"/docs/index.html", "docs folder"},
                           {"/guide/index.html", "guide"},
                           {"/assets/app.js", "app"},
                           {"/\xc3\xa9t\xc3\xa9.js", "summer"}});
  const auto table = assets.table();
  // For "/guide" the resolver tries "/guide", then "/guide.html", then "/guide/index.html", and
  // falls back to "/index.html" when none exists. "/docs" has both a page and a folder, and the
  // page wins. Slashes at either end do not matter, while case does, so "/Settings" ends at the
  // entry page.
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"assets/app.js", "/assets/app.js"},
      {"//assets/app.js", "/assets/app.js"},
      {"/%61ssets/app%2Ejs", "/assets/app.js"},
      {"/%C3%A9t%c3%a9.js", "/\xc3\xa9t\xc3\xa9.js"},
      {"/%E9t%E9.js", "/index.html"},  // Latin-1 bytes decode to replacement characters
      {"/Settings", "/index.html"},
      {"/nothing/here", "/index.html"},
      {"/assets/", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_asset(table, kNoPolicy, c.path);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().render();
    EXPECT_EQ(resolved->path, c.key) << c.path;
  }
}

TEST(AssetResolver, PercentDecodingReplacesWhatIsNotUtf8) {
  EXPECT_EQ(percent_decode("/%69ndex%2ehtml"), "/index.html");
  // Byte FF is not UTF-8 and becomes the replacement character, EF BF BD. "%zz" is not hexadecimal
  // and "%4" is cut short, so both stay as written.
  EXPECT_EQ(percent_decode("%FF%zz%4"), "\xef\xbf\xbd%zz%4");
  // Only percent escapes are decoded; a "+" is not turned into a space.
  EXPECT_EQ(percent_decode("a%20b+c"), "a b+c");
}

TEST(AssetResolver, WithoutAnEntryPageAMissingPathIsNamed) {
  const TestAssets assets(test::Files{{"/assets/app.js", "app"}});
  const auto table = assets.table();
  // The error names the path as it was requested, so "%41" does not appear as "A".
  const auto missing = resolve_asset(table, kNoPolicy, "/settings/%41");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "asset-not-found /settings/%41");
  ASSERT_NE(missing.error().find<AssetNotFound>(), nullptr);
  EXPECT_EQ(missing.error().find<AssetNotFound>()->path, "/settings/%41");

  // Through the page scheme the same miss becomes a 404 with the error message as its body. The
  // query is no part of the path that is looked up or named.
  const auto context = lib::generated_context::build_application_context(table);
  const auto response = serve_page_scheme(context, "quenlo-app://localhost/settings?tab=1");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "asset-not-found /settings");
  EXPECT_EQ(serve_page_scheme(context, "quenlo-app://localhost/assets/app.js").status, 200);
}

TEST(AssetResolver, MimeTypeFollowsTheExtension) {
  // "LOGO.PNG" shows that the case of an extension is ignored, and "/a.d/README" that a dot in a
  // folder's name does not start one. Unknown and absent extensions share the general binary type.
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},         {"/a/app.js", "text/javascript"}, {"/a/worker.mjs", "text/javascript"},
      {"/a/style.css", "text/css"},         {"/a/LOGO.PNG", "image/png"},     {"/a/f.woff2", "font/woff2"},
      {"/a/icon.svg", "image/svg+xml"},     {"/a/data.json", "application/json"},
      {"/a/blob.bin", "application/octet-stream"}, {"/a.d/README", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_of(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace quenlo::shell::context
