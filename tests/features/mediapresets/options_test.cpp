// The presets options view and the command that hands the stored options to
// the web UI.
#include <gtest/gtest.h>

#include "commands/answers.hpp"
#include "commands/commands.hpp"
#include "features/mediapresets/commands_options.hpp"
#include "features/mediapresets/presets_support.hpp"
#include "features/mediapresets/storage_options.hpp"

namespace quenlo::features::mediapresets::test {
namespace {

using storage_options::read_presets_options;

// Neither this class nor PresetsFixture stores a manifest during set-up, so a test that wants a
// successful answer has to call put_presets_manifest first.
class PresetsOptionsCommand : public PresetsFixture {
 protected:
  Result<std::string> call() {
    auto options = std::make_shared<storage_options::Storage>(store);
    return block_on(commands_options::get_media_presets_options(options));
  }
};

TEST_F(PresetsOptionsCommand, WithoutManifestAnswersTheOneText) {
  auto r = call();
  ASSERT_FALSE(r);
  // The whole chain is compared, so the error must carry this one text and no underlying cause
  // beside it.
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"media-presets-options-storage-get-presets-options"});
}

TEST_F(PresetsOptionsCommand, AnswersCompactTextWithSortedMembersAndKeepsUnknownOnes) {
  // Members go in out of order (type before id, options before id, y before x) along with unknown
  // ones (z, extra), so one answer shows both the sorting and the keeping.
  put_presets_manifest(kPredefined, R"({"video":{"sections":[{"options":[{"type":"s","id":"b","z":1},)"
                                    R"({"id":"a","type":"s"}],"id":"quality"}],"extra":{"y":1,"x":2}}})");
  auto first = call();
  ASSERT_TRUE(first) << first.error().render();
  // Object members are sorted, array elements are not: extra moves ahead of sections and id ahead
  // of options, while option b stays before option a.
  EXPECT_EQ(*first, R"({"video":{"extra":{"x":2,"y":1},"sections":[{"id":"quality","options":)"
                    R"([{"id":"b","type":"s","z":1},{"id":"a","type":"s"}]}]}})");
  EXPECT_EQ(*call(), *first);
  // The view needs all four media types; the command does not.
  auto view = read_presets_options(json::parse(*first));
  // The answer holds video alone; of the three absent media types, the error names image.
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().render().find("missing field `image`"), std::string::npos) << view.error().render();
}

// Through the command table, as the web UI calls it: the answer is a JSON
// string, the rejection one text.
TEST_F(PresetsOptionsCommand, TableRowAnswersAJsonString) {
  // The command gets its storage from the app's managed objects, so this has to come before the
  // first call.
  app_.manage(std::make_shared<storage_options::Storage>(store));
  auto table = commands::build_command_table();
  const auto ask = [&] {
    commands::test::Answers answers;
    shell::Invoke call{"feature_mediapresets_get_media_presets_options", shell::InvokeBody::from_json(json::object()),
                       "main", answers.route()};
    EXPECT_TRUE(commands::invoke_handler(*table, app_, std::move(call)));
    // Waits for the reply while answers, which supplied the route, is still in scope; if none
    // comes, a default Answer is returned.
    return answers.wait().value_or(commands::test::Answer{});
  };
  auto before = ask();
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.value, json("media-presets-options-storage-get-presets-options"));
  // Both calls share one table and one managed storage, so the earlier rejection must not stick
  // once a manifest exists.
  put_presets_manifest(kPredefined, R"({"b":1,"a":null})");
  auto after = ask();
  EXPECT_TRUE(after.ok);
  // json(text) makes a JSON string holding the text; json::parse would build an object here and
  // the comparison would fail.
  EXPECT_EQ(after.value, json(R"({"a":null,"b":1})"));
}

// The name becomes part of the gtest name, so it must be unique and made of letters, digits or
// underscores.
struct ViewCase {
  std::string name;
  std::string video;  // the "video" member; the other three are {"sections":[]}
  std::string error;  // empty: reads
};

class PresetsOptionsView : public testing::TestWithParam<ViewCase> {};

TEST_P(PresetsOptionsView, Reads) {
  const auto& c = GetParam();
  // The video text is pasted in raw, so it must be valid JSON itself, such as a quoted "x" for a
  // non-object.
  auto value = json::parse(R"({"image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]},"video":)" +
                           c.video + "}");
  auto view = read_presets_options(value);
  if (c.error.empty()) {
    ASSERT_TRUE(view) << view.error().render();
  } else {
    ASSERT_FALSE(view);
    EXPECT_NE(view.error().render().find(c.error), std::string::npos) << view.error().render();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresetsOptionsView,
    testing::Values(ViewCase{"EmptySections", R"({"sections":[]})", ""},
                    ViewCase{"UnknownMembersSkipped", R"({"sections":[{"id":"q","options":[],"x":[1]}],"y":null})", ""},
                    ViewCase{"OptionWithoutType", R"({"sections":[{"id":"q","options":[{"id":"a"}]}]})",
                             "missing field `type`"},
                    ViewCase{"NumericOptionId", R"({"sections":[{"id":"q","options":[{"id":1,"type":"s"}]}]})",
                             "invalid type"},
                    ViewCase{"SectionsNotArray", R"({"sections":{}})", "invalid type"},
                    ViewCase{"MediaTypeNotObject", R"("x")", "expected struct ManifestMediaPresetsOptions"}),
    [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

TEST(PresetsOptionsViewTop, MissingPdfFails) {
  auto view = read_presets_options(
      json::parse(R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]}})"));
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().render().find("missing field `pdf`"), std::string::npos);
  // A bare number fails at the outermost level, so the message names the outer struct and not the
  // per-media-type one.
  EXPECT_NE(read_presets_options(json(1)).error().render().find("expected struct ManifestPresetsOptions"),
            std::string::npos);
}

}  // namespace
}  // namespace quenlo::features::mediapresets::test
