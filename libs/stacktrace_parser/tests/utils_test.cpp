/*
 * Table tests for the text helpers behind the parser: removing hashes from symbols, decoding
 * dollar escapes, taking the last part of a path and repairing UTF-8. Each row pairs an input with
 * its exact output, and rows that must come back unchanged mark the limits of a rule.
 */
#include "stacktrace_parser/utils.hpp"

#include <gtest/gtest.h>

namespace quenlo::stacktrace_parser::utils {
namespace {

// A bracketed hash goes only when a word character stands before it. In the row with three, the
// first follows "a" and goes, the second follows a bracket and stays, and the third follows "b"
// and goes.
TEST(StripHashes, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a::h0123456789abcdef", "a"},
      {"a::h0123456789abcdef::h0123456789abcdef", "a::h0123456789abcdef"},  // only the final one
      {"::h0123456789abcdef", ""},
      {"a::h0123456789abcdef ", "a::h0123456789abcdef "},  // not at the end
      {"a::H0123456789abcdef", "a::H0123456789abcdef"},
      {"a[0123456789abcdef][0123456789abcdef]b[fedcba9876543210]", "a[0123456789abcdef]b"},
      {"1[0123456789abcdef]", "1"},
      {"_[0123456789abcdef]", "_"},
      {"中[0123456789abcdef]", "中"},
      {"\xe2\x91\xa0[0123456789abcdef]", "\xe2\x91\xa0"},  // a number that is not a digit
      {"\xcc\x81[0123456789abcdef]", "\xcc\x81[0123456789abcdef]"},  // a combining mark is no word character
      {"a[0123456789abcdeF]", "a[0123456789abcdeF]"},
      {"a[0123456789abcde]", "a[0123456789abcde]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_hashes(in), out) << in;
}

// Names are case-sensitive, and unknown or unclosed escapes stay as written. In "$$LT$$" the outer
// dollars belong to no escape and survive.
TEST(DecodeEscapes, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"$SP$$BP$$RF$$LT$$GT$$LP$$RP$$C$", "@*&<>(),"},
      {"$u7e$$u20$$u27$$u5b$$u5d$$u7b$$u7d$$u3b$$u2b$$u22$", "~ '[]{};+\""},
      {"$LT$$LT$$GT$", "<<>"},
      {"$$LT$$", "$<$"},
      {"$lt$$u21$$XX$$LT", "$lt$$u21$$XX$$LT"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_escapes(in), out) << in;
}

// Both slash kinds separate, whichever comes last, and a trailing separator leaves an empty name.
TEST(FileName, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b/c.rs", "c.rs"}, {"c.rs", "c.rs"}, {"C:\\a\\b.rs", "b.rs"},
      {"a\\b/c", "c"},       {"a/b\\c", "c"},  {"/a/", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(file_name(in), out) << in;
}

// A truncated but well-begun sequence yields one replacement, so f0 9f 98 becomes a single U+FFFD.
// ED cannot be followed by A0, so those three bytes are replaced one by one.
TEST(Utf8, RepairsEachMaximalInvalidSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok é 中 \xf0\x9f\x98\x80", "ok é 中 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xf0\x9f\x98" "b", "a\xEF\xBF\xBD" "b"},             // truncated four-byte sequence
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
      {"\xe2\x82", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    // Text is valid exactly when repair leaves it unchanged, so one row checks both functions.
    EXPECT_EQ(is_valid_utf8(in), in == out);
    EXPECT_EQ(to_valid_utf8(in), out);
  }
}

}  // namespace
}  // namespace quenlo::stacktrace_parser::utils
