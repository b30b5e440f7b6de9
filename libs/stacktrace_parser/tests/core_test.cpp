/*
 * Pins the exact text and JSON that the stack records produce. Addresses are checked in both
 * directions, including the 64-bit limits and the wording of each parse error. Frames and stack
 * traces are dumped to strings and compared whole, once with next to nothing set and once with all
 * members filled.
 */
#include "stacktrace_parser/core.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quenlo::stacktrace_parser {
namespace {

TEST(Address, Text) {
  EXPECT_EQ(to_string(Address{0}), "0x0");
  EXPECT_EQ(to_string(Address{0x1049f0c10}), "0x1049f0c10");
  EXPECT_EQ(to_string(Address{UINT64_MAX}), "0xffffffffffffffff");
  // All 64 bits of -1 are ones, which is the largest unsigned value.
  EXPECT_EQ(address_from_i64(-1), Address{UINT64_MAX});
  EXPECT_EQ(address_from_i64(31), Address{31});
}

TEST(Address, Parse) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  // A row with a value must parse to it; a row without one must fail with exactly the given
  // message. The pairs around 2^64 differ by one, so they catch an overflow check that is off by
  // one.
  const Case cases[] = {
      {"0X1f", 31, ""},
      {"0x1F", 31, ""},
      {"31", 31, ""},
      {"0", 0, ""},
      {"+31", 31, ""},
      {"0xffffffffffffffff", UINT64_MAX, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", {}, "number too large to fit in target type"},
      {"0x10000000000000000", {}, "number too large to fit in target type"},
      {"", {}, "cannot parse integer from empty string"},
      {"0x", {}, "cannot parse integer from empty string"},
      {"1f", {}, "invalid digit found in string"},
      {"0xg", {}, "invalid digit found in string"},
      {"-1", {}, "invalid digit found in string"},
      {"+", {}, "invalid digit found in string"},
      {" 1", {}, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto r = parse_address(c.text);
    if (c.value) {
      // Stops the test before the result is dereferenced without a value. The streamed text names
      // the failing row.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->value, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(FrameJson, LeavesOutWhatIsNotSet) {
  Frame only;
  only.function = "main";
  EXPECT_EQ(nlohmann::json(only).dump(), R"({"function":"main"})");
  EXPECT_EQ(nlohmann::json(Frame{}).dump(), "{}");
  // An empty trace still has its "frames" key, unlike the empty lists of a frame.
  EXPECT_EQ(nlohmann::json(Stacktrace{}).dump(), R"({"frames":[]})");
}

TEST(FrameJson, WritesEveryMember) {
  Frame f;
  f.function = "f";
  f.symbol = "s";
  f.module = "m";
  f.package = "p";
  f.filename = "a.rs";
  f.abs_path = "/x/a.rs";
  f.lineno = 1;
  f.colno = 2;
  f.pre_context = {"a"};
  f.context_line = "b";
  f.post_context = {"c"};
  // Here false, and below a zero address, show that a member set to a zero-like value is not left
  // out.
  f.in_app = false;
  f.vars["k"] = nlohmann::json::array({1});
  f.image_addr = Address{0};
  f.instruction_addr = Address{255};
  f.symbol_addr = Address{16};
  f.addr_mode = "abs";
  // The json type sorts object keys, so the expected text is alphabetical and does not follow the
  // order of assignment above.
  EXPECT_EQ(nlohmann::json(Stacktrace{{f}}).dump(),
            R"({"frames":[{"abs_path":"/x/a.rs","addr_mode":"abs","colno":2,"context_line":"b","filename":"a.rs",)"
            R"("function":"f","image_addr":"0x0","in_app":false,"instruction_addr":"0xff","lineno":1,"module":"m",)"
            R"("package":"p","post_context":["c"],"pre_context":["a"],"symbol":"s","symbol_addr":"0x10",)"
            R"("vars":{"k":[1]}}]})");
}

}  // namespace
}  // namespace quenlo::stacktrace_parser
