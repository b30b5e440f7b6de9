// Deep links read into actions: the paths, the query forms, the compress
// checks in their order.
#include "features/deeplinks/parse.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "codec/base64.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::deeplinks {
namespace {

using nlohmann::json;

using test_support::ReportingApp;

// Joins the two steps a link goes through, so a link that cannot be read and one that cannot be
// understood fail in the same way. The app receives what parsing reports on its way.
Result<DeeplinkAction> parse(std::string_view text, ReportingApp& app) {
  auto url = read_url(text);
  if (!url) return fail(std::move(url.error()));
  return parse_deeplink(*url, app);
}

// Presets travel in the query as base64url text, whose alphabet needs no percent escapes.
std::string b64(std::string_view text) { return codec::base64url_encode(text); }

TEST(DeeplinkParse, PathsAndPages) {
  // The scheme ignores case, but host, path and page names do not, and a trailing slash makes
  // another path. An unknown or empty page opens general, while a missing one is an error.
  // Separated paths drop empty pieces: "/a.mp4|/b.png||" gives two. Indexed entries are sorted by
  // index and win over "[]" entries, which keep empty values. An index that is no number counts as
  // no path. A plain name given twice keeps its first value.
  const struct {
    const char* url;
    // A plus sign reads as a space, so "+j1" becomes " j1" and is not trimmed, whereas an import
    // url made of a blank counts as missing. Escapes are decoded once the query has been split:
    // %3F and %3D stay inside the url value.
    const char* expected;  // the action's name and its main value, or the error
  } cases[] = {
      {"quenlo://desktop/settings/open?page=automation", "OpenSettings automation"},
      {"QUENLO://desktop/settings/open?page=about", "OpenSettings about"},
      {"quenlo://desktop/settings/open?page=Automation", "OpenSettings general"},
      {"quenlo://desktop/settings/open?page=", "OpenSettings general"},
      {"quenlo://desktop/settings/open", "error missing-or-unsupported-settings-page"},
      {"quenlo://Desktop/settings/open?page=general", "Unsupported"},
      {"quenlo://desktop/settings/open/?page=general", "Unsupported"},
      {"quenlo:settings/open?page=general", "Unsupported"},
      {"quenlo://desktop/files/add/?file_paths=/a.mp4", "Unsupported"},
      {"quenlo://desktop/files/add?file_paths=/a.mp4|/b.png||", "AddFiles /a.mp4,/b.png"},
      {"quenlo://desktop/files/add?file_paths[1]=/b.png&file_paths[0]=/a.mp4", "AddFiles /a.mp4,/b.png"},
      {"quenlo://desktop/files/add?file_paths[]=/x.gif&file_paths[0]=/a.mp4", "AddFiles /a.mp4"},
      {"quenlo://desktop/files/add?file_paths%5B%5D=/x.gif&file_paths%5B%5D=", "AddFiles /x.gif,"},
      {"quenlo://desktop/files/add?file_paths[x]=/x.gif", "error deeplink-add-files-missing-paths"},
      {"quenlo://desktop/files/compress?file_paths=/a.mp4&file_paths=/b.mp4", "CompressFiles /a.mp4"},
      {"quenlo://desktop/settings/debug-traces", "ShowDebugTraces none"},
      {"quenlo://desktop/settings/debug-traces?job_id=+j1", "ShowDebugTraces  j1"},
      // Bytes that are not UTF-8 read as U+FFFD.
      {"quenlo://desktop/settings/debug-traces?job_id=j%FF1", "ShowDebugTraces j\xEF\xBF\xBD" "1"},
      {"quenlo://desktop/extensions/external/import?url=%20", "error missing-extension-import-url"},
      {"quenlo://desktop/extensions/external/import?url=https://e.x/a.js%3Fb%3D1",
       "ImportExtension https://e.x/a.js?b=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ReportingApp app;
    auto parsed = parse(c.url, app);
    // Stays empty if the action is of a kind the chain below does not know, which then matches no
    // expected text.
    std::string got;
    if (!parsed) {
      got = "error " + parsed.error().message();
    } else if (std::holds_alternative<action::Unsupported>(*parsed)) {
      got = "Unsupported";
    } else if (const auto* open = std::get_if<action::OpenSettings>(&*parsed)) {
      got = "OpenSettings " + std::string(settings_page_path(open->page));
    } else if (const auto* add = std::get_if<action::AddFiles>(&*parsed)) {
      got = "AddFiles ";
      // The comma goes in front of each path but the first, so an empty last path shows as a
      // trailing comma, as in "/x.gif,".
      for (std::size_t i = 0; i < add->paths.size(); ++i) got += (i ? "," : "") + add->paths[i];
    } else if (const auto* compress = std::get_if<action::CompressFiles>(&*parsed)) {
      got = "CompressFiles ";
      for (std::size_t i = 0; i < compress->files.size(); ++i) got += (i ? "," : "") + compress->files[i].absolutePath;
    } else if (const auto* traces = std::get_if<action::ShowDebugTraces>(&*parsed)) {
      // Tells an absent job_id apart from one that is present.
      got = "ShowDebugTraces " + traces->job_id.value_or("none");
    } else if (const auto* import = std::get_if<action::ImportExtension>(&*parsed)) {
      got = "ImportExtension " + import->url;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DeeplinkParse, AnUnknownPageIsReportedAsAFallback) {
  ReportingApp app;
  ASSERT_TRUE(parse("quenlo://desktop/settings/open?page=Automation", app));
  // Parsing succeeds, and the report says Fallback instead of repeating the page the link asked
  // for.
  EXPECT_EQ(app.reports(),
            std::vector<std::string>{R"(deeplinks-fallback fallback-page page=Fallback {"page":"Fallback"})"});
}

TEST(DeeplinkParse, CompressChecksComeInTheirOrder) {
  // A valid entry, so the rows that use it unchanged fail for their conflict or count and not for
  // its content.
  const std::string entry = b64(R"({"outputDirectory": {"type": "InputFileDirectory"}})");
  // A row may break more than one rule, and the expected error shows which is checked first: the
  // second has both a conflict and one preset for two paths, and the conflict wins. A list must
  // match the paths in number, so quality[]=high is one value for two files. presets[2] lies
  // beyond the places 0 and 1. An added "=" spoils the base64, and a repeated key or text after
  // the object spoils the JSON.
  const struct {
    std::string query;
    const char* error;
  } cases[] = {
      {"", "deeplink-compress-files-missing-paths"},
      {"file_paths=/a.mp4|/b.mp4&quality=high&presets[0]=" + entry, "deeplink-compress-files-presets-conflict"},
      {"file_paths=/a.mp4|/b.mp4&quality[]=high", "deeplink-compress-files-count-mismatch"},
      {"file_paths=/a.mp4|/b.mp4&output_format[0]=webm", "deeplink-compress-files-count-mismatch"},
      {"file_paths=/a.mp4|/b.mp4&presets[2]=" + entry, "deeplink-compress-files-count-mismatch"},
      {"file_paths=/a.mp4&presets[0]=" + entry + "=", "deeplink-compress-files-invalid-presets-base64"},
      {"file_paths=/a.mp4&presets[0]=" + b64("{\"presets\":1,\"presets\":2}"),
       "deeplink-compress-files-invalid-presets-json"},
      {"file_paths=/a.mp4&presets[0]=" + b64("{} x"), "deeplink-compress-files-invalid-presets-json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ReportingApp app;
    // The empty query leaves a link that ends in a bare question mark, which must read like one
    // without paths.
    auto parsed = parse("quenlo://desktop/files/compress?" + c.query, app);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(DeeplinkParse, CompressRecordsTakeTheirOverridesAndChoices) {
  ReportingApp app;
  {
    // A plain quality applies to each file, unlike quality[]=high, which would be one value for
    // two files. A preset_id of two blanks is trimmed to nothing and counts as not given.
    auto parsed = parse("quenlo://desktop/files/compress?file_paths=/a.mp4|/b.mp4&quality=high&preset_id=%20%20", app);
    ASSERT_TRUE(parsed) << parsed.error().render();
    const auto& compress = std::get<action::CompressFiles>(*parsed);
    EXPECT_FALSE(compress.preset_id);
    ASSERT_EQ(compress.files.size(), 2u);
    for (const auto& file : compress.files) EXPECT_EQ(file.presetsOverride, json({{"quality", {{"type", "high"}}}}));
  }
  {
    const std::string entry = b64(R"({"outputDirectory": {"type": "InputFileDirectory"}, "other": [1]})");
    // Giving presets[1] alone is allowed: two places for two files, the first left empty. The
    // unknown member "other" is ignored, and the preset_id loses its blanks.
    auto parsed = parse("quenlo://desktop/files/compress?file_paths=/a.mp4|/b.mp4&presets[1]=" + entry +
                            "&preset_id=%20p1%20",
                        app);
    ASSERT_TRUE(parsed) << parsed.error().render();
    const auto& compress = std::get<action::CompressFiles>(*parsed);
    EXPECT_EQ(compress.preset_id, "p1");
    ASSERT_EQ(compress.files.size(), 2u);
    // The file without an entry must equal one made from a bare path, so the gap leaves no empty
    // choices behind.
    EXPECT_EQ(compress.files[0], mf::input_files_from_paths({"/a.mp4"}).at(0));
    ASSERT_TRUE(compress.files[1].params);
    // The link's InputFileDirectory arrives as SameAsInput. The name and the override, absent from
    // the entry, stay unset rather than taking defaults.
    EXPECT_TRUE(std::holds_alternative<mf::file_params::SameAsInput>(*compress.files[1].params->outputDirectory));
    EXPECT_FALSE(compress.files[1].params->outputFileName);
    EXPECT_FALSE(compress.files[1].presetsOverride);
  }
  {
    // The array form, in the entry's field order.
    const std::string entry = b64(R"([null, null, null, {"quality": {"type": "low"}}])");
    // The fourth position is the override. The "[]" forms pair the first entry with the first
    // path.
    auto parsed = parse("quenlo://desktop/files/compress?file_paths[]=/a.mp4&presets[]=" + entry, app);
    ASSERT_TRUE(parsed) << parsed.error().render();
    const auto& compress = std::get<action::CompressFiles>(*parsed);
    EXPECT_EQ(compress.files.at(0).presetsOverride, json({{"quality", {{"type", "low"}}}}));
    // Three nulls make no choices at all, so params itself is unset and not an object with empty
    // fields.
    EXPECT_FALSE(compress.files.at(0).params);
  }
}

}  // namespace
}  // namespace quenlo::features::deeplinks
