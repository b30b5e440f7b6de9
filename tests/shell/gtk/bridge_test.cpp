// What the shell reads of a page's message: the bridge's secret in front,
// then one call in the socket's request form.
#include "shell/gtk/bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quenlo::shell::gtk {
namespace {

// The secret counts only as the exact prefix before a newline. What follows is returned as it
// stands, so an empty rest gives "" and not nullopt.
TEST(PageBridge, OnlyMessagesCarryingTheWholeSecretCameThroughIt) {
  const std::string token = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";
  EXPECT_EQ(through_bridge(token + "\n{\"id\":1}", token), "{\"id\":1}");
  EXPECT_EQ(through_bridge(token + "\n", token), "");
  // Each entry breaks one part of the prefix: no secret, an empty one, no newline after it, its
  // first character gone, one character too many behind or in front. The last keeps 31 of the 32
  // characters and changes the final `z` to `Z`, so a comparison that ignores case or stops early
  // would fail here.
  const std::vector<std::string> forged_ones = {"{\"id\":1}", "\n{\"id\":1}", token, token.substr(1) + "\n{}",
                                                token + "x\n{}", "x" + token + "\n{}", token.substr(0, 31) + "Z\n{}"};
  for (const auto& forged : forged_ones)
    EXPECT_EQ(through_bridge(forged, token), std::nullopt) << forged;
}

TEST(PageBridge, ReadsACallAsTheSocketReadsARequest) {
  struct Case {
    const char* text;
    // The id as JSON text, so a number is 7 while a string keeps its quotes. It is "null" where no
    // valid id could be read.
    const char* id;
    const char* error;  // empty: read
  };
  // The cases that are read must name `feature_x`, since the loop below compares every accepted
  // call with it.
  const Case cases[] = {
      {R"({"id":7,"cmd":"feature_x","args":{"a":[1]}})", "7", ""},
      {R"({"args":{},"cmd":"feature_x","id":"s"})", "\"s\"", ""},
      {R"({"id":7,"cmd":"feature_x"})", "7", ""},
      {"[1]", "null", "invalid request: expected a JSON object"},
      {"{", "null", "invalid request: not JSON: "},
      {R"({"cmd":"feature_x"})", "null", "invalid request: missing `id`"},
      {R"({"id":1.5,"cmd":"x"})", "null", "invalid request: `id` must be an integer or a string"},
      {R"({"id":2})", "2", "invalid request: `cmd` must be a string"},
      {R"({"id":3,"cmd":"x","args":[]})", "3", "invalid request: `args` must be an object"},
      {R"({"id":4,"cmd":"x","args":{"a":1,"b":{"a":1},"a":2}})", "4", "invalid request: duplicate field `a`"},
      // The same key in sibling objects is no duplicate.
      {R"({"id":5,"cmd":"feature_x","args":{"l":[{"k":1},{"k":2}],"m":{"k":3}}})", "5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string id;
    auto call = read_page_call(c.text, id);
    // Checked for refused calls too: an id that could be read is handed out even when the call
    // fails, so that the error can be answered to its request.
    EXPECT_EQ(id, c.id);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(call) << call.error().message();
      EXPECT_EQ(call->cmd, "feature_x");
      EXPECT_TRUE(call->body.is_json());
    } else {
      ASSERT_FALSE(call);
      // Only the start is compared, because the text after "not JSON: " is left open by the table.
      EXPECT_TRUE(call.error().message().starts_with(c.error)) << call.error().message();
    }
  }
  // Well-formed JSON with 200 nested arrays, so nothing but the depth can be the reason for the
  // refusal.
  std::string deep = R"({"id":9,"cmd":"x","args":{"a":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}}";
  std::string id;
  auto call = read_page_call(deep, id);
  ASSERT_FALSE(call);
  EXPECT_EQ(id, "9");
  EXPECT_EQ(call.error().message(), "invalid request: recursion limit exceeded");
}

TEST(PageBridge, AnswersAndEventsAreTheSocketsLines) {
  // The id goes in as JSON text, and the payload keeps its own order, `b` before `a`; parsing it
  // into a sorted object and writing it again would swap them.
  EXPECT_EQ(answer_text("\"a\"", true, JsonText("{\"b\":1,\"a\":2}")), R"({"id":"a","ok":{"b":1,"a":2}})");
  EXPECT_EQ(answer_text("3", false, JsonText("\"no\"")), R"({"id":3,"err":"no"})");
  std::string event;
  EventLine::of_event("a\"b", JsonText("[1]"), "}").append_to(event);
  EXPECT_EQ(event, R"({"event":"a\"b","payload":[1]})");
}

TEST(PageBridge, TheBridgeScriptHoldsItsSecretOnce) {
  const std::string script = bridge_script("Secret42");
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  const auto at = script.find("'Secret42'");
  ASSERT_NE(at, std::string::npos);
  // The quoted secret is 10 characters long, 8 and two quotes, so this search begins right behind
  // it.
  EXPECT_EQ(script.find("Secret42", at + 10), std::string::npos);
}

}  // namespace
}  // namespace quenlo::shell::gtk
