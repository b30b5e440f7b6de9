// The JSON5 reader's own promises: the value tree it builds (positions,
// duplicates, numbers as floats), its messages, and typed reading. Which texts
// it accepts and what they mean is checked against the reference parser
// (json5_compare.js over tests/fixtures/json5/cases.json).
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"

namespace quenlo::codec::test {
namespace {

// Stops at the syntax tree, with no target type involved, so the message can only come from the
// parser.
std::string syntax_error(std::string_view text) {
  auto r = parse_json5(text);
  return r ? std::string("<ok>") : r.error().message();
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = read_json5<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(Json5Tree, KeepsMembersInOrderWithDuplicatesAndOffsets) {
  // Offsets: `'a'` at 15, the line break at 25, the second `b` at 27, `[` at 33.
  const std::string_view text = "{b: 1, /* c */ 'a' : 'x',\n b/**/:[2,],}";
  // The tree keeps both `b` members, in source order; folding duplicates is left to what reads the
  // tree. Offsets are zero-based, and an `end` is one past the last byte.
  auto doc = parse_json5(text);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->source(), Source::JsonText);
  const Value& root = doc->root();
  ASSERT_EQ(root.kind, Kind::Object);
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].key, "b");
  EXPECT_EQ(root.members[1].key, "a");
  EXPECT_EQ(root.members[2].key, "b");
  // Past the key, and past the white space and comments that follow it.
  EXPECT_EQ(root.members[0].key_end, 2u);
  EXPECT_EQ(root.members[0].colon, 2u);
  EXPECT_EQ(root.members[1].key_end, 18u);
  EXPECT_EQ(root.members[1].colon, 19u);
  EXPECT_EQ(root.members[2].key_end, 28u);
  EXPECT_EQ(root.members[2].colon, 32u);
  const Value& list = *root.members[2].value;
  EXPECT_EQ(list.kind, Kind::Array);
  EXPECT_EQ(list.begin, 33u);
  EXPECT_EQ(list.end, 37u);
  EXPECT_EQ(doc->position_of(list.begin), (Position{2, 7}));
  EXPECT_EQ(root.members[1].value->begin, 21u);
  EXPECT_EQ(root.members[1].value->end, 24u);
  EXPECT_EQ(root.begin, 0u);
  EXPECT_EQ(root.end, text.size());
  // The DOM view keeps the later duplicate.
  EXPECT_EQ(to_json(root), nlohmann::json::parse(R"({"a": "x", "b": [2.0]})"));
}

// Even whole and hexadecimal numbers become floats, so no integer range applies:
// 18446744073709551616 is 2 to the power 64, one more than a 64-bit unsigned integer can hold, and
// a double represents it exactly.
TEST(Json5Tree, EveryNumberIsAFloat) {
  auto doc = parse_json5("[1, -2, 0x10, +3, 18446744073709551616, -0, Infinity, -Infinity, NaN]");
  ASSERT_TRUE(doc) << doc.error().message();
  const auto& items = doc->root().items;
  for (const Value* v : items) EXPECT_EQ(v->kind, Kind::Float);
  EXPECT_EQ(items[0]->f, 1.0);
  EXPECT_EQ(items[1]->f, -2.0);
  EXPECT_EQ(items[2]->f, 16.0);
  EXPECT_EQ(items[3]->f, 3.0);
  EXPECT_EQ(items[4]->f, 18446744073709551616.0);
  // The sign bit is tested because -0.0 compares equal to 0.0. NaN, below, needs isnan because it
  // is not equal even to itself.
  EXPECT_TRUE(std::signbit(items[5]->f));
  EXPECT_EQ(items[6]->f, INFINITY);
  EXPECT_EQ(items[7]->f, -INFINITY);
  EXPECT_TRUE(std::isnan(items[8]->f));
  // The value's extent includes its sign.
  EXPECT_EQ(items[1]->begin, 4u);
  EXPECT_EQ(items[1]->end, 6u);
}

TEST(Json5Syntax, MessagesAndPositions) {
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"// only a comment\n", "EOF while parsing a value at line 2 column 0"},
      {"/* open", "EOF while parsing a comment at line 1 column 7"},
      {"/ 1", "expected `*` or `/` after `/` at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,]", "expected value at line 1 column 2"},
      {"{a", "EOF while parsing an object at line 1 column 2"},
      {"{a 1}", "expected `:` at line 1 column 4"},
      {"{a: 1 b: 2}", "expected `,` or `}` at line 1 column 7"},
      {"{a:}", "expected value at line 1 column 4"},
      {"{1: 2}", "key must be a string or an identifier at line 1 column 2"},
      {"{\\x61: 1}", "invalid escape at line 1 column 3"},
      {"{\\u0030: 1}", "invalid identifier at line 1 column 7"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n  nul]", "expected ident at line 2 column 6"},
      {"Infinit", "EOF while parsing a value at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"- 1", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"0xg", "invalid number at line 1 column 3"},
      {"'ab", "EOF while parsing a string at line 1 column 3"},
      {"'a\rb'", "line break found while parsing a string at line 1 column 3"},
      {"'\\1'", "invalid escape at line 1 column 3"},
      {"'\\x4g'", "invalid escape at line 1 column 5"},
      {"'\\ud800'", "lone leading surrogate in hex escape at line 1 column 7"},
      {"'\\udc00'", "lone leading surrogate in hex escape at line 1 column 7"},
      {"'\\ud800\\u0041'", "lone leading surrogate in hex escape at line 1 column 13"},
      {"@", "expected value at line 1 column 1"},
      // Bytes that are not UTF-8: refused in strings, never white space or letters.
      {"'a\xff'", "invalid unicode code point at line 1 column 3"},
      {"'\xed\xa0\x80'", "invalid unicode code point at line 1 column 2"},
      {"'\\\xc3'", "invalid unicode code point at line 1 column 3"},
      {"[\xff]", "expected value at line 1 column 2"},
      {"{a\xff: 1}", "expected `:` at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_error(c.input), c.message) << c.input;
}

// Arrays and objects count towards the same limit. The 127 openings `{a:` take 381 characters, so
// the `[` that would open container 128 is at column 382. A plain number at that depth opens
// nothing and still parses.
TEST(Json5Syntax, RecursionLimitIs127OpenContainers) {
  EXPECT_TRUE(parse_json5(std::string(127, '[') + std::string(127, ']')));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{a:";
  EXPECT_EQ(syntax_error(objects + "[]" + std::string(127, '}')), "recursion limit exceeded at line 1 column 382");
  EXPECT_TRUE(parse_json5(objects + "1" + std::string(127, '}')));
}

TEST(Json5Syntax, CommentsDoNotHideInvalidUtf8InStrings) {
  // Comments are skipped byte-wise; only values must be text.
  EXPECT_TRUE(parse_json5("/* \xff */ 1 // \xfe"));
  // The same kind of byte that passes in the comments above is refused between quotes.
  EXPECT_EQ(syntax_error("'\xfe' // fine"), "invalid unicode code point at line 1 column 2");
}

// ---------------------------------------------------------------- typed reading

struct Registry {
  std::vector<std::string> trustedPublishers, trustedExtensions;
};
// The keys are given as text, apart from the member pointers, so renaming a C++ member does not
// change the format, while changing a string here does.
inline auto describe(of<Registry>) {
  return record("PublishingRegistry", field("trustedPublishers", &Registry::trustedPublishers),
                field("trustedExtensions", &Registry::trustedExtensions))
      .without_array_form();
}

// `extra` takes whatever value stands under its key, nested objects and lists included. `label` is
// empty when the text says null.
struct Tuning {
  double threshold = 0;
  std::optional<std::string> label;
  nlohmann::json extra;
};
inline auto describe(of<Tuning>) {
  return record("Tuning", field("threshold", &Tuning::threshold), field("label", &Tuning::label),
                field("extra", &Tuning::extra));
}

TEST(Json5Read, ReadsADescribedRecord) {
  // Uses what plain JSON would refuse: a comment, an unquoted key, single quotes and trailing
  // commas.
  const auto r = read_json5<Registry>(R"(
    // signed by the content host
    {
      trustedPublishers: ['a', "b",],
      'trustedExtensions': [],
    }
  )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->trustedPublishers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->trustedExtensions.empty());

  // -Infinity has no JSON spelling but reads into a double. Inside `extra`, 0x10 arrives as 16.0
  // because the tree holds numbers as floats.
  const auto t = read_json5<Tuning>("{threshold: -Infinity, label: null, extra: {n: 0x10, list: [.5,]}}");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->threshold, -INFINITY);
  EXPECT_FALSE(t->label);
  EXPECT_EQ(t->extra, nlohmann::json::parse(R"({"n": 16.0, "list": [0.5]})"));
}

// Type errors point at the last character of the value: `[` is column 21, so 1 ends at 22, NaN at
// 24 and -Infinity at 30. The infinity is printed as `-inf`, not as it was spelled.
TEST(Json5Read, MessagesNameTheKeyOrValueWithItsPosition) {
  EXPECT_EQ(read_error<Registry>("{trustedPublishers: [1], trustedExtensions: []}"),
            "invalid type: floating point `1.0`, expected a string at line 1 column 22");
  EXPECT_EQ(read_error<Registry>("{trustedPublishers: [NaN], trustedExtensions: []}"),
            "invalid type: floating point `NaN`, expected a string at line 1 column 24");
  EXPECT_EQ(read_error<Registry>("{trustedPublishers: [-Infinity], trustedExtensions: []}"),
            "invalid type: floating point `-inf`, expected a string at line 1 column 30");
  // Column 41 is the last character of the second key. The tree accepts duplicates, so it is
  // reading into a record that refuses them.
  EXPECT_EQ(read_error<Registry>("{trustedPublishers: [], trustedPublishers: [], trustedExtensions: []}"),
            "duplicate field `trustedPublishers` at line 1 column 41");
  // The position is the closing brace, the place where it becomes certain that the field will not
  // come.
  EXPECT_EQ(read_error<Registry>("{\n  trustedPublishers: [],\n}"),
            "missing field `trustedExtensions` at line 3 column 1");
  // A whole number is a float here too, so an integer target refuses even `2`. Types read from
  // JSON5 need floating point members for their numbers.
  EXPECT_EQ(read_error<std::uint64_t>("2"), "invalid type: floating point `2.0`, expected u64 at line 1 column 1");
  // Syntax comes first.
  EXPECT_EQ(read_error<Registry>("{trustedPublishers: 1,, }"), "key must be a string or an identifier at line 1 column 23");
}

}  // namespace
}  // namespace quenlo::codec::test
