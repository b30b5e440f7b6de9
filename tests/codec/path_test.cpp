// Where a typed read failed: the element path kept beside the message.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"

namespace quenlo::codec::test {
namespace {

// Keep has no describe of its own. Choice's description still gives it a name, so a Keep is
// written as its tag alone.
struct Keep {};
struct Custom {
  std::string absolutePath;
};
inline auto describe(of<Custom>) { return record("Custom", field("absolutePath", &Custom::absolutePath)); }
using Choice = std::variant<Keep, Custom>;
// The value of "type" picks the alternative by exact spelling: "Custom" selects Custom and goes on
// to look for absolutePath, while "keep" matches neither name.
inline auto describe(of<Choice>) {
  return tagged("type", "Choice", variant<Keep>("Keep"), variant<Custom>("Custom"));
}

struct Item {
  std::string path;
  std::optional<Choice> choice;
  std::map<std::string, int> counts;
};
// The order here is also the order of the array form, so counts is position 2 in ["a",null,{}]. An
// item with just a path reads, since choice and counts may be absent; that is how a failure can
// reach files[1].
inline auto describe(of<Item>) {
  return record("Item", field("path", &Item::path), optional("choice", &Item::choice),
                defaulted("counts", &Item::counts));
}

struct Body {
  std::vector<Item> files;
};
inline auto describe(of<Body>) { return record("Body", field("files", &Body::files)); }

TEST(CodecPath, NamesTheElementWhereReadingFailed) {
  struct Case {
    const char* json;
    const char* message;
    const char* path;
    bool syntax;
  };
  const Case cases[] = {
      {R"({})", "missing field `files`", "", false},
      {R"({"files":7})", "invalid type: integer `7`, expected a sequence", "files", false},
      {R"({"files":[{"path":"a"},{}]})", "missing field `path`", "files[1]", false},
      {R"({"files":[{"path":1}]})", "invalid type: integer `1`, expected a string", "files[0].path", false},
      // A union's members are read from a buffer: the path ends at the union.
      {R"({"files":[{"path":"a","choice":{"type":"keep"}}]})", "unknown variant `keep`, expected `Keep` or `Custom`",
       "files[0].choice", false},
      {R"({"files":[{"path":"a","choice":{"type":"Custom"}}]})", "missing field `absolutePath`", "files[0].choice",
       false},
      {R"({"files":[{"path":"a","counts":{"x":"y"}}]})", "invalid type: string \"y\", expected i32",
       "files[0].counts.x", false},
      // The array forms: positions stand for the keys.
      {R"([[["a",null,{"x":true}]]])", "invalid type: boolean `true`, expected i32", "[0][0][2].x", false},
      {R"([[["a",null,{},4]]])", "trailing characters", "[0][0]", true},
  };
  // The last check swaps an empty path for "\x01", because find("") matches at position 0 of every
  // string and could not give npos.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_json<Body>(c.json);
    ASSERT_FALSE(read);
    // The typed error is searched for by type, so the pointer is checked before its fields are
    // read.
    const auto* re = read.error().find<ReadError>();
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->message, c.message);
    EXPECT_EQ(re->path, c.path);
    EXPECT_EQ(re->syntax, c.syntax);
    // The message itself names no path.
    EXPECT_EQ(read.error().message().find(c.path[0] ? c.path : "\x01"), std::string::npos);
  }
}

TEST(CodecPath, SyntaxErrorsAreMarkedAsSuch) {
  // The first text ends inside an object, the second goes on after a complete value, and the third
  // has a comma before the closing bracket.
  for (const char* text : {"{", R"({"files":[]} {})", "[1,]"}) {
    SCOPED_TRACE(text);
    const auto read = read_json<Body>(text);
    ASSERT_FALSE(read);
    const auto* re = read.error().find<ReadError>();
    ASSERT_NE(re, nullptr);
    EXPECT_TRUE(re->syntax);
    EXPECT_EQ(re->path, "");
  }
}

}  // namespace
}  // namespace quenlo::codec::test
