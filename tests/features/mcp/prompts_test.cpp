/*
 * Runs get_prompt over a table of parameter objects and checks either the refusal or the text it
 * builds. A row with a non-empty error expects kInvalidParams with exactly that message and stops
 * there. Any other row expects a single user message of type text, which is then searched for a
 * part, for the absence of a part and for an ending. An empty string in one of those columns
 * switches its check off. The rows share no state, so their order does not matter.
 */
#include "features/mcp/prompts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::features::mcp {
namespace {

using nlohmann::json;

// An argument counts when it is a string with something left after trimming. The blank row holds a
// space, a tab, U+3000 and a newline and is refused like a missing one, and so is the number 3. An
// optional argument is dropped without an error instead: quality 5 leaves out its heading, while "
// low " becomes "- low".
TEST(McpPrompts, ArgumentsArePresentOnlyAsNonBlankTexts) {
  // The last line of the simple prompt when no follow-up is given. With one, an empty line and the
  // follow-up section come after it.
  const std::string fixed_end = "- Use returned `outputFiles` paths for any follow-up work.\n";
  // Values are put in once and not scanned again: a filesRequest of "{sharedVideoRequirements}"
  // stays as typed, and "mute" appears under its own heading.
  const struct {
    const char* name;
    json params;
    std::string error;                // the -32602 message, or empty
    std::string contains;             // in the text
    std::string lacks;                // not in the text
    std::string ends_with;            // the text's end
  } cases[] = {
      {"advanced_without_both", {{"name", "quenlo_advanced_video"}, {"arguments", json::object()}},
       "Prompt argument `filesRequest` is required", "", "", ""},
      {"advanced_without_second",
       {{"name", "quenlo_advanced_video"}, {"arguments", {{"filesRequest", "a.mov"}}}},
       "Prompt argument `sharedVideoRequirements` is required", "", "", ""},
      {"blank_required", {{"name", "quenlo_simple"}, {"arguments", {{"filesRequest", " \t\u3000\n"}}}},
       "Prompt argument `filesRequest` is required", "", "", ""},
      {"numeric_required", {{"name", "quenlo_simple"}, {"arguments", {{"filesRequest", 3}}}},
       "Prompt argument `filesRequest` is required", "", "", ""},
      {"no_arguments", {{"name", "quenlo_simple"}}, "Prompt argument `filesRequest` is required", "", "", ""},
      {"name_case", {{"name", "Quenlo_Simple"}, {"arguments", {{"filesRequest", "x"}}}},
       "Unknown prompt: Quenlo_Simple", "", "", ""},
      {"quality_trimmed",
       {{"name", "quenlo_overrides"}, {"arguments", {{"filesRequest", "x"}, {"quality", " low "}}}}, "",
       "\nQuality override:\n- low\n", "", ""},
      {"quality_numeric", {{"name", "quenlo_overrides"}, {"arguments", {{"filesRequest", "x"}, {"quality", 5}}}},
       "", "", "Quality override:", ""},
      {"overrides_ignore_follow_up",
       {{"name", "quenlo_overrides"}, {"arguments", {{"filesRequest", "x"}, {"followUpGoal", "upload"}}}}, "", "",
       "upload", ""},
      {"simple_without_follow_up", {{"name", "quenlo_simple"}, {"arguments", {{"filesRequest", " my.mov "}}}}, "",
       "Files to compress:\nmy.mov\n", "Follow-up", fixed_end},
      {"simple_with_follow_up",
       {{"name", "quenlo_simple"}, {"arguments", {{"filesRequest", "x"}, {"followUpGoal", "upload {it}"}}}}, "",
       "", "", fixed_end + "\nFollow-up goal:\n- upload {it}\n"},
      {"value_with_braces_put_in_once",
       {{"name", "quenlo_advanced_video"},
        {"arguments", {{"filesRequest", "{sharedVideoRequirements}"}, {"sharedVideoRequirements", "mute"}}}},
       "", "Files to process:\n{sharedVideoRequirements}\n\nShared video requirements:\nmute\n", "", ""},
      {"exceptions_without_bullet",
       {{"name", "quenlo_advanced_video"},
        {"arguments", {{"filesRequest", "x"}, {"sharedVideoRequirements", "y"}, {"perFileExceptions", "z"}}}},
       "", "", "", "\nPer-file exceptions:\nz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RpcResult r = get_prompt(c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, kInvalidParams);
      EXPECT_EQ(r.error().message, c.error);
      // A failed result has no value to look at, so the text checks are passed over.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->value.at("messages").size(), 1u);
    const json& message = r->value.at("messages").at(0);
    EXPECT_EQ(message.at("role"), "user");
    EXPECT_EQ(message.at("content").at("type"), "text");
    const std::string text = message.at("content").at("text");
    if (!c.contains.empty()) {
      EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    }
    if (!c.lacks.empty()) {
      EXPECT_EQ(text.find(c.lacks), std::string::npos) << text;
    }
    if (!c.ends_with.empty()) {
      EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
    }
  }
}

}  // namespace
}  // namespace quenlo::features::mcp
