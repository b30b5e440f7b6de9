/*
 * Pins down the text helpers byte by byte: UTF-8 checking, decoding and repair, trimming, ASCII
 * case changes, quoting and line splitting. Most tests walk a table of inputs and expected
 * outputs. The tables meet at one rule, how much of a malformed sequence counts as a single error,
 * since decoding, lossy conversion and several quoting styles depend on it.
 */
#include "utils/strings.hpp"
#include "utils/lines.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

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
  // One replacement stands for the longest prefix that could still have begun a valid character.
  // E2 82 is such a prefix, so it gives one. After ED only 80 to 9F may follow, so in ED A0 80 the
  // first byte fails alone and the two continuation bytes fail after it, giving three.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, ErrorPosition) {
  const auto e = utf8_error("ab\xe2\x28");
  ASSERT_TRUE(e);
  // The error starts at E2, after the two valid bytes. Its length is 1 because 0x28 is no
  // continuation byte: it is a character of its own and must not be skipped with the error.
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
  // Trimming works on whole characters at both ends: U+3000 and U+2029 take three bytes each, and
  // cutting inside one would leave broken UTF-8. In "x\xff " the last space goes, then the invalid
  // byte ends the trim.
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

// Only ASCII letters and ASCII space: bytes of other characters pass as
// they are, so a lowered or trimmed text is never mangled UTF-8.
TEST(Ascii, LowerUpperAndTrimTouchOnlyAscii) {
  // Unicode lowercases the Kelvin sign to a plain k, so a Unicode-aware routine would turn these
  // three bytes into one.
  const std::pair<std::string, std::string> lowered[] = {
      {"LocalHost", "localhost"}, {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // É stays
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},                                          // the Kelvin sign stays
      {"", ""},
      {"[::FFFF]", "[::ffff]"}};
  for (const auto& [in, out] : lowered) EXPECT_EQ(ascii_lower(in), out) << in;
  const std::pair<std::string, std::string> raised[] = {
      {"object", "OBJECT"}, {"Ã©tÃ©", "Ã©TÃ©"},  // é stays
      {"Å¿", "Å¿"},                                            // the long s stays
      {"", ""}};
  for (const auto& [in, out] : raised) EXPECT_EQ(ascii_upper(in), out) << in;
  // All six ASCII space characters go from the ends, while the space inside "x y" stays.
  // trim_unicode_whitespace differs here, as it also removes U+00A0.
  const std::pair<std::string, std::string> trimmed[] = {
      {" \t\v\f\r\nx y\n ", "x y"}, {"   ", ""}, {"", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}};  // no-break space is not ASCII space
  for (const auto& [in, out] : trimmed) EXPECT_EQ(ascii_trim(in), out) << in;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  const std::string R = "\xEF\xBF\xBD";
  // The literal "a\xE2\x82" "b" is split because b is a hex digit and would otherwise be read as
  // part of the escape. E0 must be followed by A0 to BF, so in E0 80 80 each byte is an error of
  // its own.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // valid two-byte sequences kept
      {"a\xE2\x82" "b", "a" + R + "b"},             // truncated three-byte sequence: one replacement
      {"\xF0\x9F\x98", R},                          // truncated four-byte sequence at the end
      {"\xC0\x80", R + R},                           // overlong start bytes never begin a sequence
      {"\xE0\x80\x80", R + R + R},                   // overlong three-byte form
      {"\x80\xBF", R + R},                           // lone continuation bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // a valid emoji
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(Utf8, DecodeGivesTheSubpartLengthAndTruncation) {
  const struct {
    std::string_view text;
    char32_t code_point;
    std::size_t length;
    // truncated is set only when the text ends inside a sequence that more bytes could complete:
    // E2 82 at the end qualifies, E2 82 before z does not, and neither does FF, which can start
    // nothing. For invalid input, length is the number of bytes to step over.
    bool valid, truncated;
  } cases[] = {
      {"a", U'a', 1, true, false},
      {"\xe2\x82\xac!", U'\u20ac', 3, true, false},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4, true, false},
      {"\xe2\x82", 0xFFFD, 2, false, true},
      {"\xe2\x82z", 0xFFFD, 2, false, false},
      {"\xed\xa0\x80", 0xFFFD, 1, false, false},
      {"\xff", 0xFFFD, 1, false, false},
  };
  for (const auto& c : cases) {
    const Utf8Char d = decode_utf8(c.text, 0);
    EXPECT_EQ(d.code_point, c.code_point) << c.text;
    EXPECT_EQ(d.length, c.length) << c.text;
    EXPECT_EQ(d.valid, c.valid) << c.text;
    EXPECT_EQ(d.truncated, c.truncated) << c.text;
  }
  std::string out;
  // These four code points need one, two, three and four bytes, so each encoded form is covered.
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(WhiteSpace, TheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  // U+0008 and U+200B sit just outside the runs that start at U+0009 and end at U+200A. U+200B,
  // U+2060 and U+FEFF are invisible but lack the property.
  for (char32_t c : {0x08, 0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD})
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
}

TEST(Quoted, OneRoutinePerConvention) {
  const struct {
    const char* name;
    Escapes escapes;
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"debug_escapes", Escapes::Debug, "a\"b\\\t\r\n", R"("a\"b\\\t\r\n")"},
      {"debug_nul_and_controls", Escapes::Debug, std::string_view("\0\x01\x7f", 3), R"("\0\u{1}\u{7f}")"},
      {"debug_c1", Escapes::Debug, "\xc2\x85x", R"("\u{85}x")"},
      {"debug_invalid", Escapes::Debug, "\xe2\x82z\xff", "\"\xEF\xBF\xBDz\xEF\xBF\xBD\""},
      {"debug_text", Escapes::Debug, "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"debug_c0_keeps_c1", Escapes::DebugC0, "\xc2\x85\x1f\x7f", "\"\xc2\x85\\u{1f}\\u{7f}\""},
      {"debug_c0_invalid", Escapes::DebugC0, "x\xff", "\"x\xEF\xBF\xBD\""},
      {"minimal_five", Escapes::Minimal, "\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {"minimal_keeps_bytes", Escapes::Minimal, "\x01\xff\x7f", "\"\x01\xff\x7f\""},
      {"json_escapes", Escapes::Json, "\"\\\b\f\n\r\t\x01", R"("\"\\\b\f\n\r\t\u0001")"},
      {"json_keeps_del_and_c1", Escapes::Json, "\x7f\xc2\x85", "\"\x7f\xc2\x85\""},
      {"json_invalid", Escapes::Json, "bad\xe2\x82", "\"bad\xEF\xBF\xBD\""},
      {"empty", Escapes::Json, "", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text, c.escapes), c.quoted) << c.name;
  std::string out = "x=";
  // Appending keeps what the string already holds, here "x=".
  append_quoted(out, "a", Escapes::Debug);
  EXPECT_EQ(out, R"(x="a")");
  EXPECT_EQ(debug_quoted("say \"hi\""), R"("say \"hi\"")");
}

TEST(SplitLines, NonEmptyLinesAsSlicesOfTheText) {
  const struct {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"crlf_pairs", "a\r\n\r\nb\n", {"a", "b"}},
      {"breaks_only", "\r\n\n\r", {}},
      {"empty", "", {}},
      {"no_break", "one line", {"one line"}},
      {"leading_breaks", "\n\r\nx", {"x"}},
      {"lone_cr", "a\rb", {"a", "b"}},
      {"no_trailing_break", "a\nb", {"a", "b"}},
  };
  for (const auto& c : cases) {
    // CR and LF each end a line and empty pieces are dropped, so a CRLF pair yields no extra line.
    // The comparison below looks only at content and would also accept views into a copy, hence
    // the pointer check after it. The slices are valid only as long as the text is.
    const auto lines = strings::split_lines(c.text);
    EXPECT_EQ(lines, c.lines) << c.name;
    // Slices, not copies: each one points into the text.
    for (auto line : lines)
      EXPECT_TRUE(line.data() >= c.text.data() && line.data() + line.size() <= c.text.data() + c.text.size()) << c.name;
  }
}

}  // namespace
}  // namespace quenlo::utils
