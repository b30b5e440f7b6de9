/*
 * Checks how a variant's name, its bytes or its number become an index, and the exact message when
 * none fits. Text and number cases are rows holding a pointer to the visitor under test, so one
 * test body serves many enumerations. The same reads are then tried on an enum described here,
 * where they give the enumerator instead of an index. The last test covers utf8_lossy, whose
 * replacement character also shows up in the message for a byte name that is not valid UTF-8.
 */
#include "codec_visitors/visitors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::codec_visitors {
namespace {

// The span borrows the caller's characters, so the string must outlive it. The length comes from
// the view: a literal passed directly would be cut at an embedded NUL.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An empty message marks a row as accepted. Rejected rows carry index 0 merely as a filler that
// the test does not read.
struct TextCase {
  const char* name;
  Result<std::size_t> (*visit)(std::string_view);
  std::string text;
  std::size_t index;     // when accepted
  std::string message;   // when rejected
};

class VariantText : public ::testing::TestWithParam<TextCase> {};

// The index is the position in the variant list: "pdf" comes fourth after video, image and gif, so
// it gives 3. Case and padding count, so "PDF" and " pdf" are refused.
TEST_P(VariantText, ReadsExactTextsOnly) {
  const auto& c = GetParam();
  auto r = c.visit(c.text);
  if (c.message.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().render();
    EXPECT_EQ(*r, c.index);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The rows also pin the wording of the list: one name stands alone, two are joined by "or", and
// longer lists start with "one of". The row's name becomes part of the test's name, so it has to
// be unique here and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, VariantText,
    ::testing::Values(
        TextCase{"pdf", media_type::visit_str, "pdf", 3, ""},
        TextCase{"video", media_type::visit_str, "video", 0, ""},
        TextCase{"media_upper", media_type::visit_str, "PDF", 0,
                 "unknown variant `PDF`, expected one of `video`, `image`, `gif`, `pdf`"},
        TextCase{"media_padded", media_type::visit_str, " pdf", 0,
                 "unknown variant ` pdf`, expected one of `video`, `image`, `gif`, `pdf`"},
        TextCase{"completed", job_status::visit_str, "Completed", 3, ""},
        TextCase{"completed_lower", job_status::visit_str, "completed", 0,
                 "unknown variant `completed`, expected one of `Queued`, `Pending`, `Running`, `Completed`, `Error`"},
        TextCase{"idle", status_success_error_idle_progress::visit_str, "idle", 2, ""},
        TextCase{"outcome_error", invocation_outcome::visit_str, "error", 1, ""},
        TextCase{"determinate", progress_kind::visit_str, "determinate", 1, ""},
        TextCase{"progress_bad", progress_kind::visit_str, "Determinate", 0,
                 "unknown variant `Determinate`, expected `indeterminate` or `determinate`"},
        TextCase{"focus_gained", window_event_kind::visit_str, "focus_gained", 1, ""},
        TextCase{"focus_camel", window_event_kind::visit_str, "focusGained", 0,
                 "unknown variant `focusGained`, expected one of `destroyed`, `focus_gained`, `focus_lost`"},
        TextCase{"unknown_status", verification_status::visit_str, "unknown", 1, ""},
        TextCase{"status_bad", verification_status::visit_str, "trusted", 0,
                 "unknown variant `trusted`, expected `verified` or `unknown`"},
        TextCase{"string_format", variable_format::visit_str, "string", 0, ""},
        TextCase{"format_bad", variable_format::visit_str, "number", 0,
                 "unknown variant `number`, expected `string`"},
        TextCase{"empty_text", media_type::visit_str, "", 0,
                 "unknown variant ``, expected one of `video`, `image`, `gif`, `pdf`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariantBytes, ReadLikeTextsAndNameInvalidUtf8WithReplacement) {
  auto ok = media_type::visit_bytes(bytes_of("image"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 1u);

  // 0xFF cannot occur in UTF-8, so the message shows the three bytes of U+FFFD in its place. The
  // hex escape ends by itself at the t, which is no hex digit.
  auto bad = progress_kind::visit_bytes(bytes_of("inde\xFFterminate"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unknown variant `inde\xEF\xBF\xBDterminate`, expected `indeterminate` or `determinate`");
}

TEST(VariantIndex, AcceptsIndicesBelowTheVariantCount) {
  struct Case {
    Result<std::size_t> (*visit)(std::uint64_t);
    std::uint64_t index;
    std::string message;
  };
  // Accepted rows return the index unchanged. The limit is the variant count, so 4 is already too
  // large for four variants. The largest 64-bit value must be refused and printed in full, without
  // turning into a negative number.
  const std::vector<Case> cases = {
      {media_type::visit_u64, 3, ""},
      {media_type::visit_u64, 4, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {verification_status::visit_u64, 1, ""},
      {verification_status::visit_u64, 2, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {variable_format::visit_u64, 0, ""},
      {variable_format::visit_u64, 1, "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {job_status::visit_u64, 18446744073709551615u,
       "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 5"},
  };
  for (const auto& c : cases) {
    auto r = c.visit(c.index);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.index;
      EXPECT_EQ(*r, c.index);
    } else {
      ASSERT_FALSE(r.has_value()) << c.index;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// An enumeration of the caller's own, described where it is declared.
enum class Shade { light, dark };
// Names pair with enumerators by order: light is 0 and dark is 1, so reading the number 1 gives
// Shade::dark.
auto describe(codec::of<Shade>) { return codec::enumeration<Shade>("light", "dark"); }

TEST(DescribedEnumeration, ReadsByTheDescriptionsNames) {
  EXPECT_EQ(*visit_str<Shade>("dark"), Shade::dark);
  EXPECT_EQ(*visit_bytes<Shade>(bytes_of("light")), Shade::light);
  EXPECT_EQ(*visit_u64<Shade>(1), Shade::dark);
  EXPECT_EQ(visit_str<Shade>("Dark").error().message(), "unknown variant `Dark`, expected `light` or `dark`");
  EXPECT_EQ(visit_u64<Shade>(2).error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// A replacement stands for the longest start of a valid sequence, not for one byte. In "a", E2,
// 82, "b" the two bytes begin a three-byte sequence that "b" breaks off, so they become one
// replacement and "b" is kept. After ED the second byte may go no higher than 9F, so in ED A0 80
// nothing joins up and three replacements result.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // The split literal before "b" matters: b is a hex digit and would otherwise be drawn into the
  // \x82 escape.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},    // valid two-byte sequences kept
      {"a\xE2\x82" "b", "a" + R + "b"},               // truncated three-byte sequence: one replacement
      {"\xF0\x9F\x98", R},                             // truncated four-byte sequence at the end
      {"\xC0\x80", R + R},                             // overlong start bytes never begin a sequence
      {"\xED\xA0\x80", R + R + R},                     // surrogates: second byte out of range
      {"\x80\xBF", R + R},                             // lone continuation bytes
      {"\xF4\x90\x80\x80", R + R + R + R},             // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},        // a valid emoji
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(bytes_of(c.in)), c.out);
}

}  // namespace
}  // namespace quenlo::codec_visitors
