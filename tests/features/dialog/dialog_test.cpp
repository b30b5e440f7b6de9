// The open panel's options as the web UI sends them, the panel they ask for,
// and the paths turned into text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/dialog/commands.hpp"

namespace quenlo::features::dialog::commands {
namespace {

using nlohmann::json;

// From the text, as the reader sees it: a key given twice is still there.
Result<OpenDialogOptions> read(const char* text) { return codec::read_json<OpenDialogOptions>(text); }

// Each case goes from JSON text through the reader to the panel request, so it covers both the
// accepted shapes and the choice of form: directory picks folders over files, multiple picks many
// over one.
TEST(OpenDialogOptions, MissingAndNullSwitchesAreFalseAndTheArrayFormReadsInTableOrder) {
  struct Case {
    const char* options;
    shell::OpenForm form;
    // Counts the filters in the request, not in the input: the folder forms drop them, so a case
    // with one filter and directory true expects 0.
    std::size_t filters;
  };
  // The array form holds directory, multiple, defaultPath, title and filters in that order. A
  // filter may itself be an array or an object, even mixed in one list, and an empty extension
  // list is accepted.
  const Case cases[] = {
      {R"({})", shell::OpenForm::one_file, 0},
      {R"({"directory": null, "multiple": null, "defaultPath": null, "title": null, "filters": null})",
       shell::OpenForm::one_file, 0},
      {R"({"multiple": true, "filters": [{"name": "V", "extensions": ["mp4"]}], "other": 1})", shell::OpenForm::files, 1},
      {R"({"directory": true, "filters": [{"name": "V", "extensions": ["mp4"]}]})", shell::OpenForm::one_folder, 0},
      {R"([true, true, "", null, [["V", ["mp4", "mov"]]]])", shell::OpenForm::folders, 0},
      {R"([false, true, null, "T", [["V", ["mp4"]], {"name": "I", "extensions": []}]])", shell::OpenForm::files, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto options = read(c.options);
    // The assertion leaves the test at the first refused case, because the lines below dereference
    // the result.
    ASSERT_TRUE(options) << options.error().render();
    auto request = open_dialog_request(*options, "main");
    ASSERT_TRUE(request) << request.error().render();
    EXPECT_EQ(request->form, c.form);
    EXPECT_EQ(request->filters.size(), c.filters);
    EXPECT_EQ(request->window, "main");
    // Missing, null and empty defaultPath all end up as an empty start folder.
    EXPECT_EQ(request->start_folder, "");
  }
}

TEST(OpenDialogOptions, WrongShapesAreRefusedWithTheReadersMessage) {
  // The array form is stricter than the object form: two elements are too few, although an object
  // may leave out the same keys, and a sixth element counts as trailing text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"multiple": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"directory": true, "directory": false})", "duplicate field `directory`"},
      {R"({"filters": [{"extensions": ["mp4"]}]})", "missing field `name`"},
      {R"({"filters": [{"name": "V"}]})", "missing field `extensions`"},
      {R"([true, false])", "invalid length 2"},
      {R"([true, false, null, null, null, null])", "trailing characters"},
      {R"({"filters": [["V"]]})", "invalid length 1"},
      {R"("x")", "invalid type: string \"x\""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto options = read(text);
    ASSERT_FALSE(options);
    EXPECT_NE(options.error().render().find(message), std::string::npos) << options.error().render();
  }
}

TEST(OpenDialogRequest, CarriesFolderTitleAndFiltersInOrder) {
  auto options = read(R"({"defaultPath": "/srv/in", "title": "Pick",
      "filters": [{"name": "Video", "extensions": ["mp4", "MOV"]}, {"name": "Image", "extensions": ["png"]}]})");
  ASSERT_TRUE(options);
  auto request = open_dialog_request(*options, "settings");
  ASSERT_TRUE(request) << request.error().render();
  EXPECT_EQ(request->window, "settings");
  EXPECT_EQ(request->start_folder, "/srv/in");
  EXPECT_EQ(request->title, "Pick");
  ASSERT_EQ(request->filters.size(), 2u);
  EXPECT_EQ(request->filters[0].name, "Video");
  EXPECT_EQ(request->filters[0].extensions, (std::vector<std::string>{"mp4", "MOV"}));
  EXPECT_EQ(request->filters[1].name, "Image");
}

TEST(OpenDialogRequest, RefusesWhatNoPanelCanShow) {
  // Builds options with a single filter holding a single extension, so that extension is the only
  // thing that can be refused.
  const auto with_extension = [](std::string extension, bool directory = false) {
    OpenDialogOptions o;
    o.directory = directory;
    o.filters = std::vector<OpenDialogFilter>{OpenDialogFilter{.name = "F", .extensions = {std::move(extension)}}};
    return o;
  };
  OpenDialogOptions long_title;
  long_title.title = std::string(5000, 'a');
  OpenDialogOptions nul_path;
  // The length is given because construction from a plain literal would stop at the NUL; the four
  // bytes are slash, a, NUL and b.
  nul_path.default_path = std::string("/a\0b", 4);
  OpenDialogOptions many;
  // One more than the limit of 64, with each filter valid by itself, so only the count can fail.
  many.filters = std::vector<OpenDialogFilter>(65, OpenDialogFilter{.name = "F", .extensions = {"a"}});
  const std::pair<OpenDialogOptions, const char*> cases[] = {
      {long_title, "title longer than 4096 bytes"},
      {nul_path, "defaultPath holds a NUL"},
      {many, "more than 64 filters"},
      {with_extension("*"), "pattern or path character"},
      {with_extension("a/b"), "pattern or path character"},
      {with_extension(""), "an extension is empty"},
      // Checked also where the folder forms would not show them.
      {with_extension("[x]", true), "pattern or path character"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(message);
    auto request = open_dialog_request(options, "main");
    ASSERT_FALSE(request);
    EXPECT_NE(request.error().render().find(message), std::string::npos) << request.error().render();
  }
}

TEST(PathsToStrings, KeepsValidTextAndReplacesEachInvalidSequence) {
  // The bytes ff and fe cannot start a sequence, so each becomes its own U+FFFD. The bytes e2 82
  // are a three-byte character cut short and become one U+FFFD together.
  const std::vector<std::filesystem::path> paths{"/tmp/ä b.mp4", std::string("/tmp/x\xff\xfey.mp4"),
                                                 std::string("/tmp/\xe2\x82.txt")};
  EXPECT_EQ(paths_to_strings(paths),
            (std::vector<std::string>{"/tmp/ä b.mp4", "/tmp/x\uFFFD\uFFFDy.mp4", "/tmp/\uFFFD.txt"}));
  EXPECT_TRUE(paths_to_strings({}).empty());
}

}  // namespace
}  // namespace quenlo::features::dialog::commands
