/*
 * Checks how tool arguments become request items, using a table of cases in a JSON fixture, and
 * how mode names are normalised. Each case is converted and then compared either with the expected
 * items or with the expected failure. Items are compared as JSON, after the defaults that the
 * fixture omits have been filled in.
 */
#include "features/mcp/arguments.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quenlo::features::mcp {
namespace {

using nlohmann::json;

// The fixture leaves out the choices an item leaves to the saved presets,
// and presets when there are none.
json with_saved_presets(json item) {
  // Only absent keys are filled, so a case that spells out its own choice is still compared with
  // that choice.
  for (const char* key : {"inputFileBehaviour", "outputDirectory", "outputFileName"})
    if (!item.contains(key)) item[key] = {{"type", "SavedPresets"}};
  if (!item.contains("presets")) item["presets"] = nullptr;
  return item;
}

TEST(McpArguments, TheFixtureTable) {
  std::ifstream in(std::string(QUENLO_MCP_FIXTURES) + "/process_arguments.json");
  const json fixture = json::parse(in);
  // Guards against a fixture that is cut short or empty, with which the loop would pass without
  // checking much.
  ASSERT_GT(fixture.at("cases").size(), 40u);
  for (const json& c : fixture.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const json& arguments = c.at("arguments");
    // A null in the fixture stands for a call without arguments and is passed as an empty
    // optional, not as a JSON null.
    const auto converted =
        convert_arguments(arguments.is_null() ? std::nullopt : std::optional<json>(arguments));
    const json& expected = c.at("expected");
    if (expected.contains("files")) {
      ASSERT_TRUE(converted) << converted.error().message;
      json items = json::array();
      for (const auto& item : converted->items) items.push_back(*codec::to_json_value(item));
      json wanted = json::array();
      for (const json& item : expected.at("files")) wanted.push_back(with_saved_presets(item));
      EXPECT_EQ(items, wanted);
      // The paths as read, one per item.
      ASSERT_EQ(converted->paths.size(), converted->items.size());
      for (size_t i = 0; i < converted->paths.size(); ++i)
        EXPECT_EQ(converted->paths[i], converted->items[i].inputFileAbsolutePath);
    } else {
      ASSERT_FALSE(converted) << "converted";
      // The key names the kind of failure as well as its text: "invalid" goes with unreadable set,
      // "error" with unreadable clear.
      const bool unreadable = expected.contains("invalid");
      EXPECT_EQ(converted.error().unreadable, unreadable);
      EXPECT_EQ(converted.error().message, expected.at(unreadable ? "invalid" : "error").get<std::string>());
    }
  }
}

TEST(McpArguments, ModeTokens) {
  // Spaces, hyphens and underscores vanish anywhere, so " - _ " becomes empty, while a tab goes at
  // the ends but stays inside "a\tb". Only ASCII letters are lowered: the capital in the accented
  // word is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"Saved Presets", "savedpresets"}, {"saved-presets", "savedpresets"}, {"SAVED_PRESETS", "savedpresets"},
      {"savedPresets", "savedpresets"},  {"\t keep \n", "keep"},             {"a\tb", "a\tb"},
      {"\u00c4rger", "\u00c4rger"},      {" - _ ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_mode_token(in), out) << in;
}

}  // namespace
}  // namespace quenlo::features::mcp
