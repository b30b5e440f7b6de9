/*
 * Pins down the base64 codec in its standard and URL-safe forms: exact encodings and round trips
 * first, then the exact error text for refused input. The standard form is expected with padding,
 * the URL-safe one without. Most cases stand in tables that a loop feeds to the decoder under
 * test.
 */
#include "codec/base64.hpp"
#include "support/failure.hpp"

#include <gtest/gtest.h>

namespace quenlo::codec {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64, RoundTripsEveryRemainder) {
  struct Case {
    std::string bytes, standard, url;
  };
  // Lengths 1, 2 and 3 cover the remainders, with two, one and no padding signs. FB FF BF splits
  // into 62, 63, 62, 63, the two symbols in which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xff", "/w==", "_w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    auto s = base64_decode_strict(c.standard);
    // ASSERT leaves the test here on failure, before the empty result is dereferenced below.
    ASSERT_TRUE(s) << c.standard << ": " << s.error().render();
    EXPECT_EQ(as_text(*s), c.bytes);
    auto u = base64url_decode_strict(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().render();
    EXPECT_EQ(as_text(*u), c.bytes);
  }
  // Every byte value once; 256 is 85 * 3 + 1, so a remainder of one byte is covered too.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*base64_decode_strict(base64_encode(all)), all);
  EXPECT_EQ(*base64url_decode_strict(base64url_encode(all)), all);
}

TEST(Base64, StandardRefusesNonCanonicalText) {
  struct Case {
    std::string text, message;
  };
  // Symbols are reported by their ASCII code and offsets count from 0. In "Zh==" the h stands for
  // 33, whose low four bits belong to no byte and must be zero, as in g, 32; otherwise two texts
  // would decode to the same byte.
  const Case cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v Zg==", "Invalid symbol 32, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().render(), c.message) << c.text;
  }
}

TEST(Base64, UrlSafeRefusesPaddingAndForeignSymbols) {
  struct Case {
    std::string text, message;
  };
  // Padding is refused here even where the standard form demands it. A lone "Z" carries six bits,
  // too few for a byte, hence the length error.
  const Case cases[] = {
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm+v", "Invalid symbol 43, offset 2."},
      {"Zm/v", "Invalid symbol 47, offset 2."},
      {"Z", "Invalid input length: 1"},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().render(), c.message) << c.text;
  }
}

TEST(Base64, SignatureSizedText) {
  // 64 bytes are 21 groups of three and one byte over, so 22 * 4 = 88 characters ending in two
  // padding signs.
  std::vector<std::uint8_t> sig(64, 0xab);
  const std::string text = base64_encode(sig);
  EXPECT_EQ(text.size(), 88u);
  EXPECT_EQ(text.substr(86), "==");
  EXPECT_EQ(*base64_decode_strict(text), sig);
  EXPECT_EQ(base64_decode_strict(text.substr(0, 86)).error().message(), "Invalid padding");
  // The line break makes the length 89, yet the bad symbol is what must be reported.
  EXPECT_EQ(test_support::failure_message(base64_decode_strict(text.substr(0, 40) + "\n" + text.substr(40))),
            "Invalid symbol 10, offset 40.");
}

}  // namespace
}  // namespace quenlo::codec
