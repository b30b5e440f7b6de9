// Output naming and placement: pattern expansion, the directory and name of a
// file, and the paths of stage files.
#include "features/mf/output_file/provider.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "features/analytics/analytics_support.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf::output_file {
namespace {

using nlohmann::json;
namespace models = ext::jsbridge::models;

// Both helpers are coroutines that take their argument by value, so the task's own frame holds a
// copy. The task stays valid even if the lambda that started it is gone before it is awaited.
runtime::Task<Result<CurrentFileParams>> fixed_params(CurrentFileParams params) { co_return params; }
runtime::Task<std::uint64_t> fixed_counter(std::uint64_t value) { co_return value; }

// Supplies providers with canned answers instead of real settings. The counter defaults to 7,
// which is why so many expected names below end in " 7".
class ProviderTest : public analytics::test::AnalyticsFixture {
 protected:
  // `selected` plays the preset's part, the fallback for a file whose own params leave something
  // unset. When neither gives a name, `default_pattern` does, so "/Movies/trip.mov" becomes "trip
  // 7".
  std::shared_ptr<Provider> provider(CurrentFileParams selected = {}, std::uint64_t counter = 7) {
    Provider::Inputs inputs;
    // Captured by copy: the provider calls these lambdas after this method has returned, when
    // references to its parameters would dangle.
    inputs.selected_file_params = [selected] { return fixed_params(selected); };
    inputs.output_file_counter = [counter] { return fixed_counter(counter); };
    inputs.default_pattern = "{input} {counter}";
    return Provider::create(std::move(inputs)).value();
  }
};

// `presets` is JSON text that the test parses, so a row can hold a wrongly typed value such as a
// number where a string is expected.
struct PatternCase {
  const char* name;
  const char* pattern;
  const char* input;
  const char* presets;
  const char* expected;
};

class PatternTable : public ProviderTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PatternTable, Expands) {
  const auto& c = GetParam();
  // The temporary shared pointer from `provider()` lives until the end of the full expression, so
  // the provider outlasts the task that `block_on` runs.
  auto out = block_on(provider()->replace_pattern(c.pattern, c.input, json::parse(c.presets)));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(*out, c.expected);
}

// The stem ends at the last dot, so "clip.final.mov" gives "clip.final", while ".profile", whose
// only dot comes first, gives an empty stem and "x{input}y" shrinks to "xy". Placeholders are
// matched exactly, case and closing brace included. A quality type that is not a string counts as
// absent and yields "original", as an unset resolution yields "1x". Substituted text is final: a
// quality of "{input}" is not expanded again.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternTable,
    ::testing::Values(
        PatternCase{"quality_and_default_resolution", "{input} {quality} - {resolution}", "/Movies/trip.mov",
                    R"({"quality":{"type":"medium"}})", "trip medium - 1x"},
        PatternCase{"blank_pattern_is_the_default", "   ", "/Movies/trip.mov", "{}", "trip 7"},
        PatternCase{"empty_pattern_is_the_default", "", "/Movies/trip.mov", "{}", "trip 7"},
        PatternCase{"placeholder_twice", "{input}{input}", "/Movies/trip.mov", "{}", "triptrip"},
        PatternCase{"other_words_stay", "{Input} {input", "/Movies/trip.mov", "{}", "{Input} {input"},
        PatternCase{"name_without_dot", "{input}", "/archive", "{}", "archive"},
        PatternCase{"last_dot_only", "{input}", "/a/clip.final.mov", "{}", "clip.final"},
        PatternCase{"dot_file_is_empty", "x{input}y", "/a/.profile", "{}", "xy"},
        PatternCase{"quality_not_text", "{quality}", "/a/b.png", R"({"quality":{"type":3}})", "original"},
        PatternCase{"resolution_set", "{resolution}", "/a/b.png", R"({"resolution":{"type":"2x"}})", "2x"},
        PatternCase{"values_not_rescanned", "{quality}", "/a/b.png", R"({"quality":{"type":"{input}"}})",
                    "{input}"}),
    test_support::CaseName());

TEST_F(ProviderTest, DateTimeAndTimestampHaveTheirForms) {
  // The values depend on the clock, so only their shape is checked. The time is written with
  // dashes, as the date is, and the timestamp is digits alone. The bars are plain pattern text and
  // have to come through unchanged.
  auto out = block_on(provider()->replace_pattern("{date}|{time}|{timestamp}", "/a/b.png", json::object()));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_TRUE(std::regex_match(*out, std::regex(R"(\d{4}-\d{2}-\d{2}\|\d{2}-\d{2}-\d{2}\|\d+)"))) << *out;
}

// "{date}" would expand in a pattern, but a specific name is used as written. With no directory
// set anywhere, the output goes beside the input, here the root. An input that is not on disk
// reports size 0 and does not fail the resolution.
TEST_F(ProviderTest, SpecificNameIsLiteralAndExtensionOfNameWithoutDotIsTheName) {
  CurrentFileParams own;
  own.outputFileName = file_params::SpecificName{"{date}"};
  auto out = block_on(provider()->resolve_output_path(own, "/archive", json::object()));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->outputFileName, "{date}");
  EXPECT_EQ(out->inputFileExtension, "archive");
  EXPECT_EQ(out->outputDirectory, "/");
  EXPECT_EQ(out->inputFileSize, 0u);
}

// Directory and name fall back separately: the file's own directory is taken, while its unset name
// passes through the preset, which has none either, to the default pattern.
TEST_F(ProviderTest, OwnDirectoryWinsOverThePreset) {
  CurrentFileParams selected;
  selected.outputDirectory = file_params::SameAsInput{};
  CurrentFileParams own;
  own.outputDirectory = file_params::CustomDirectory{"/tmp/out"};
  auto out = block_on(provider(selected)->resolve_output_path(own, "/Movies/trip.mov", json::object()));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->outputDirectory, "/tmp/out");
  EXPECT_EQ(out->outputFileName, "trip 7");
}

TEST_F(ProviderTest, PresetNameAndSizeOfARealFile) {
  sql_test::TempDir dir;
  const std::string input = (dir.path() / "photo.jpg").string();
  {
    // The temporary stream is closed at the end of this statement, so all five bytes are written
    // before the provider reads the size.
    std::ofstream(input) << "12345";
  }
  CurrentFileParams selected;
  selected.outputFileName = file_params::BuildFromPattern{"{input}-small"};
  // No params of the file's own, so the name comes from the preset's pattern. The preset sets no
  // directory, which leaves the input's folder.
  auto out = block_on(provider(selected)->resolve_output_path(std::nullopt, input, json::object()));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->inputFileSize, 5u);
  EXPECT_EQ(out->inputFileExtension, "jpg");
  EXPECT_EQ(out->outputDirectory, dir.path().string());
  EXPECT_EQ(out->outputFileName, "photo-small");
}

struct RefusedCase {
  const char* name;
  CurrentFileParams own;
  std::string input;
  std::string error;
  // Whether only this file fails (the pass goes on with the others).
  bool file_alone = true;
};

class RefusedTable : public ProviderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTable, Fails) {
  const auto& c = GetParam();
  auto out = block_on(provider()->resolve_output_path(c.own, c.input, json::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), c.error);
  // Callers tell the two kinds of failure apart by the `OutputRefused` in the error, not by the
  // message, so its presence is checked as well as the text.
  EXPECT_EQ(out.error().find<OutputRefused>() != nullptr, c.file_alone);
}

// Sets the name only; the directory stays unset and falls back to the input's folder.
CurrentFileParams named(OutputFileNameParams name) {
  CurrentFileParams p;
  p.outputFileName = std::move(name);
  return p;
}

// The counterpart for the directory: the name stays unset, so the default pattern supplies a valid
// one and only the directory can be refused.
CurrentFileParams custom_directory(std::string directory) {
  CurrentFileParams p;
  p.outputDirectory = file_params::CustomDirectory{std::move(directory)};
  return p;
}

// Names are checked after expansion. "{input}{input}" is 14 characters long, but with a stem of
// 130 it becomes 260 and is too long; "/a/.mov" has an empty stem and so expands to an empty name.
// The last row differs in kind: "/" has no parent folder to put the output in, and that error
// carries no `OutputRefused`.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTable,
    ::testing::Values(
        RefusedCase{"parent_component", named(file_params::SpecificName{"../x"}), "/a/b.mov",
                    "output-file-name-invalid name=../x"},
        RefusedCase{"slash_in_pattern", named(file_params::BuildFromPattern{"x/{input}"}), "/a/b.mov",
                    "output-file-name-invalid name=x/b"},
        RefusedCase{"empty_expansion", named(file_params::BuildFromPattern{"{input}"}), "/a/.mov",
                    "output-file-name-invalid name="},
        RefusedCase{"dot_dot", named(file_params::SpecificName{".."}), "/a/b.mov", "output-file-name-invalid name=.."},
        RefusedCase{"longer_than_the_file_system_takes", named(file_params::SpecificName{std::string(256, 'x')}),
                    "/tmp/b.mov", "output-file-name-too-long name=" + std::string(256, 'x')},
        RefusedCase{"longer_once_expanded", named(file_params::BuildFromPattern{"{input}{input}"}),
                    "/tmp/" + std::string(130, 'y') + ".mov",
                    "output-file-name-too-long name=" + std::string(260, 'y')},
        RefusedCase{"relative_directory", custom_directory("rel-out"), "/a/b.mov",
                    "output-directory-not-absolute directory=rel-out"},
        RefusedCase{"empty_directory", custom_directory(""), "/a/b.mov", "output-directory-not-absolute directory="},
        RefusedCase{"input_without_parent", named(file_params::SpecificName{"x"}), "/",
                    "unknown-input-file-directory /", false}),
    test_support::CaseName());

// ---------------------------------------------------------------- names held by other files

struct HeldCase {
  const char* name;
  CurrentFileParams own;
  // Full paths, extension included, as other files would hold them.
  std::vector<std::string> held;
  const char* expected;
};

class HeldTable : public ProviderTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldTable, AHeldNameTakesTheNextCounter) {
  const auto& c = GetParam();
  // The callback ignores its argument and reports the same held paths whichever file asks. The
  // pointer from `provider()` ends with this statement, so the guarded provider must keep alive
  // what it needs for the call on the next line.
  auto guarded = provider()->guarded([held = c.held](const std::string&) -> Result<HeldNames> { return HeldNames(held); });
  auto out = block_on(guarded->resolve_output_path(c.own, "/d/clip.mp4", json::object()));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->outputFileName, c.expected);
}

// Names clash by folder and stem, whatever the extension: "clip 7.png" and "clip 8" together push
// the name to "clip 9", while "clip 7.final.mp4" has the stem "clip 7.final" and blocks nothing.
// Folders are compared after normalising, so "//d//" is "/d". A name without a counter gets a
// number of its own, starting at 2 and not at the counter's 7: with "out" and "out 2" held, the
// result is "out 3".
INSTANTIATE_TEST_SUITE_P(
    Table, HeldTable,
    ::testing::Values(
        HeldCase{"nothing_held", {}, {}, "clip 7"},
        HeldCase{"the_counter_counts_on", {}, {"/d/clip 7.mp4"}, "clip 8"},
        HeldCase{"with_any_extension_or_none", {}, {"/d/clip 7.png", "/d/clip 8"}, "clip 9"},
        HeldCase{"a_longer_stem_is_another_name", {}, {"/d/clip 7.final.mp4"}, "clip 7"},
        HeldCase{"another_folder", {}, {"/e/clip 7.mp4"}, "clip 7"},
        HeldCase{"other_spellings_of_the_folder", {}, {"/d/./clip 7.mp4", "//d//clip 8.mp4"}, "clip 9"},
        HeldCase{"a_specific_name_gets_a_number", named(file_params::SpecificName{"out"}),
                 {"/d/out.mp4", "/d/out 2.mp4"}, "out 3"},
        HeldCase{"a_pattern_without_counter_gets_a_number", named(file_params::BuildFromPattern{"{input}-small"}),
                 {"/d/clip-small.webm"}, "clip-small 2"}),
    test_support::CaseName());

// Only the directory is filled in; the other fields keep their defaults, which is enough for the
// stage paths below.
ResolvedOutputFile in_directory(std::string dir) {
  ResolvedOutputFile r;
  r.outputDirectory = std::move(dir);
  return r;
}

class StagePathTest : public ProviderTest {
 protected:
  // Moves the cache into the test's own folder, so intermediate files stay out of the user's real
  // cache. `dir` is a member and therefore already exists when this runs.
  void SetUp() override { ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1); }
  // The environment belongs to the whole process, so a later test would still see this folder as
  // its cache if the variable stayed set.
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
  sql_test::TempDir dir;
};

TEST_F(StagePathTest, IntermediatePathLiesUnderTheCache) {
  const ResolvedOutputFile resolved = in_directory((dir.path() / "out").string());
  auto out = block_on(resolve_temporary_output_path("file_abc", resolved, models::stages_file::Output{"output.mp4"}, false));
  ASSERT_TRUE(out) << out.error().render();
  const std::filesystem::path path(*out);
  EXPECT_TRUE(path.parent_path().string().ends_with("intermediate-output/file_abc")) << *out;
  // The name consists of the job's label, 16 hex digits and the extension of the stage file; the
  // rest of "output.mp4" does not appear in it.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(\.quenlo-tmp-file_abc-[0-9a-f]{16}\.mp4)")))
      << *out;
  EXPECT_TRUE(out->starts_with((dir.path() / "cache").string())) << *out;
  // The folder must exist on return so that a tool can write there straight away. The output
  // directory is left uncreated, since nothing is placed in it yet.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(*out).parent_path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

// Named after the job, not the output: as long for a 250-byte output name as
// for a short one, one per stage file, with the extension the tools go by.
TEST_F(StagePathTest, IntermediateNamesAreShortAndOnePerFile) {
  const ResolvedOutputFile resolved = in_directory(dir.path().string());
  std::set<std::string> names;
  std::set<std::size_t> lengths;
  // The middle name is 246 + 4 = 250 bytes. All three share label and extension, so only the hex
  // digits can keep the results apart.
  for (const std::string& name : {std::string("output.mp4"), std::string(246, 'l') + ".mp4", std::string("b.mp4")}) {
    auto out = block_on(resolve_temporary_output_path("file_abc-iteration-0", resolved,
                                                      models::stages_file::Output{name}, false));
    ASSERT_TRUE(out) << out.error().render();
    names.insert(std::filesystem::path(*out).filename().string());
    lengths.insert(std::filesystem::path(*out).filename().string().size());
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(lengths.size(), 1u);
  auto log = block_on(resolve_temporary_output_path("l", resolved, models::stages_file::Temporary{"pass.log"}, false));
  ASSERT_TRUE(log) << log.error().render();
  EXPECT_TRUE(log->ends_with(".log")) << *log;
}

// Here the given name is used itself, so its length counts: 251 + 4 = 255 bytes is accepted, 252 +
// 4 = 256 is refused. The refusal carries `OutputRefused`, so it concerns this file alone.
TEST_F(StagePathTest, AFinalNameMustFitItsDirectory) {
  const ResolvedOutputFile resolved = in_directory((dir.path() / "out").string());
  const std::string fits = std::string(251, 'f') + ".mp4";
  auto out = block_on(resolve_temporary_output_path("l", resolved, models::stages_file::Output{fits}, true));
  ASSERT_TRUE(out) << out.error().render();
  const std::string too_long = std::string(252, 'f') + ".mp4";
  out = block_on(resolve_temporary_output_path("l", resolved, models::stages_file::Output{too_long}, true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "output-file-name-too-long name=" + too_long);
  EXPECT_TRUE(out.error().find<OutputRefused>());
}

// Neither "out" nor "deep" exists beforehand; both levels are created, and the stage file keeps
// its given name.
TEST_F(StagePathTest, FinalPathCreatesTheOutputDirectory) {
  const ResolvedOutputFile resolved = in_directory((dir.path() / "out" / "deep").string());
  auto out = block_on(resolve_temporary_output_path("file_abc", resolved, models::stages_file::Output{"x.mp4"}, true));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(*out, (dir.path() / "out" / "deep" / "x.mp4").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "out" / "deep"));
}

// Only an `Output` may go to the final directory. Asking for a `Temporary` there is an error, not
// a quiet switch to the cache.
TEST_F(StagePathTest, TemporaryFileHasNoFinalPath) {
  const ResolvedOutputFile resolved = in_directory(dir.path().string());
  auto out = block_on(resolve_temporary_output_path("l", resolved, models::stages_file::Temporary{"x.mp4"}, true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "temporary-file-in-final-path");
}

TEST_F(StagePathTest, StageFileNameMustBeOneComponent) {
  const ResolvedOutputFile resolved = in_directory(dir.path().string());
  // The intermediate path takes just the extension from the given name, yet a name with a parent
  // step is refused there too, so both modes accept the same names.
  for (bool final_dir : {true, false}) {
    auto out = block_on(resolve_temporary_output_path("l", resolved, models::stages_file::Output{"../x"}, final_dir));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "output-file-name-invalid name=../x");
  }
}

// Several files in one walk: each path as its own call gives it, and the walk
// ends at the first refused name, before it made any directory for it.
TEST_F(StagePathTest, FilesResolvedTogetherStopAtTheFirstRefusal) {
  for (const bool final_dir : {true, false}) {
    SCOPED_TRACE(final_dir ? "final" : "intermediate");
    const std::filesystem::path out = dir.path() / (final_dir ? "final" : "unused") / "deep";
    const ResolvedOutputFile resolved = in_directory(out.string());
    const std::string label = final_dir ? "file_final" : "file_intermediate";
    const std::vector<StagesFile> good{models::stages_file::Output{"a.mp4"}, models::stages_file::Output{"b.webm"}};
    StagePaths together = block_on(resolve_temporary_output_paths(label, resolved, good, final_dir));
    ASSERT_FALSE(together.failure) << together.failure->render();
    ASSERT_EQ(together.paths.size(), 2u);
    for (std::size_t i = 0; i < good.size(); ++i) {
      auto alone = block_on(resolve_temporary_output_path(label, resolved, good[i], final_dir));
      ASSERT_TRUE(alone) << alone.error().render();
      // Equality in the intermediate mode also shows that the hex digits are not random: the same
      // label and file give the same path on every call.
      EXPECT_EQ(together.paths[i], *alone);
    }

    const std::vector<StagesFile> refused{models::stages_file::Output{"../x"}, models::stages_file::Output{"c.mp4"}};
    // Clears the whole test folder, the cache included, so that its reappearance would reveal a
    // directory made in either mode.
    std::filesystem::remove_all(dir.path());
    StagePaths none = block_on(resolve_temporary_output_paths(label + "-2", resolved, refused, final_dir));
    ASSERT_TRUE(none.failure);
    EXPECT_EQ(none.failure->message(), "output-file-name-invalid name=../x");
    EXPECT_TRUE(none.paths.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path())) << "no directory for a refused name";

    // The refused name is in the middle: the path found before it is kept next to the failure, and
    // "d.mp4" after it is never resolved.
    const std::vector<StagesFile> second{models::stages_file::Output{"c.mp4"}, models::stages_file::Output{"../y"},
                                         models::stages_file::Output{"d.mp4"}};
    StagePaths one = block_on(resolve_temporary_output_paths(label + "-3", resolved, second, final_dir));
    ASSERT_TRUE(one.failure);
    EXPECT_EQ(one.failure->message(), "output-file-name-invalid name=../y");
    ASSERT_EQ(one.paths.size(), 1u);
    // Only a final path ends in the given name; an intermediate one has a generated name, so just
    // the extension can be checked.
    EXPECT_TRUE(one.paths[0].ends_with(final_dir ? "/c.mp4" : ".mp4")) << one.paths[0];
  }
}

}  // namespace
}  // namespace quenlo::features::mf::output_file
