#include "utils/strings.hpp"

#include <gtest/gtest.h>

namespace quenlo::utils {
namespace {

TEST(Utf8, ValidityAndLossyConversion) {
  const struct {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xffz", false, "a\uFFFDz"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},                  // overlong
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},        // surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82", false, "\uFFFD"},                        // truncated at the end
      {"\xe2\x82z", false, "\uFFFDz"},                      // truncated in the middle
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, ErrorPosition) {
  const auto e = utf8_error("ab\xe2\x28");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->valid_up_to, 2u);
  EXPECT_EQ(e->error_len, 1u);
}

TEST(TrimUnicodeWhitespace, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b  ", "a b"},
      {"\r\n\t x\n", "x"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\xff ", "x\xff"},      // invalid bytes stop the trim
      {" \xa0", "\xa0"},       // a lone continuation byte is not U+00A0
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

}  // namespace
}  // namespace quenlo::utils
