/*
 * Pins down how FrameIter turns backtrace text into frames and which lines it passes over. One
 * helper drains an iterator into a vector and the other builds an expected frame, so a test can
 * compare whole frames or single members. The cases run from text without frames through symbol
 * clean-up, inherited addresses and source locations to broken UTF-8 and parallel use.
 */
#include "stacktrace_parser/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quenlo::stacktrace_parser {
namespace {

// An empty optional from next() is the end signal, so text without frames comes back as an empty
// vector.
std::vector<Frame> parse(std::string_view text) {
  std::vector<Frame> out;
  FrameIter it(text);
  while (auto f = it.next()) out.push_back(std::move(*f));
  return out;
}

// Members other than these two keep their defaults, so comparing with the result also proves that
// no path, line or symbol was set.
Frame fn(std::string function, std::optional<std::uint64_t> addr = std::nullopt) {
  Frame f;
  f.function = std::move(function);
  if (addr) f.instruction_addr = Address{*addr};
  return f;
}

TEST(FrameIter, NoAcceptableLineGivesNoFrame) {
  for (std::string_view text : {"", "\n\n", "((((\n(((\n", "a(b\r\n"}) {
    EXPECT_TRUE(parse(text).empty()) << text;
  }
}

TEST(FrameIter, NumberedFrameWithHashAndLocation) {
  auto frames = parse(
      "  12: 0x1049f0c10 - quenlo::mf::Handler::trigger::h0123456789abcdef\n"
      "             at /Users/ci/src/mf/handler.rs:120:17\n");
  // ASSERT rather than EXPECT: a wrong count must end the test before frames[0] is indexed.
  ASSERT_EQ(frames.size(), 1u);
  Frame want = fn("quenlo::mf::Handler::trigger", 0x1049f0c10);
  want.abs_path = "/Users/ci/src/mf/handler.rs";
  want.filename = "handler.rs";
  want.lineno = 120;
  want.colno = 17;
  EXPECT_EQ(frames[0], want);
}

TEST(FrameIter, SymbolForms) {
  struct Case {
    std::string symbol;
    std::string function;
    // Expected Frame::symbol, set only when decoding escapes changed the name. Removing a hash
    // alone leaves it empty; in the Drop case it holds the text without its hash but with the
    // escapes still in place.
    std::optional<std::string> symbol_member;
  };
  const Case cases[] = {
      {"a::b::h0123456789abcde", "a::b::h0123456789abcde", {}},    // fifteen digits
      {"a::b::h0123456789ABCDEF", "a::b::h0123456789ABCDEF", {}},  // upper case
      {"std[0123456789abcdef]::io", "std::io", {}},
      {"[0123456789abcdef]::io", "[0123456789abcdef]::io", {}},    // at the start
      {"a.[0123456789abcdef]", "a.[0123456789abcdef]", {}},        // after a non-word character
      {"é[0123456789abcdef]", "é", {}},                            // a non-ASCII word character
      {"$LT$Vec$LT$T$GT$$u20$as$u20$Drop$GT$::drop::h1111111111111111", "<Vec<T> as Drop>::drop",
       "$LT$Vec$LT$T$GT$$u20$as$u20$Drop$GT$::drop"},
      {"keep$XX$this", "keep$XX$this", {}},
  };
  for (const Case& c : cases) {
    auto frames = parse("0: 0x10 - " + c.symbol + "\n");
    ASSERT_EQ(frames.size(), 1u) << c.symbol;
    EXPECT_EQ(frames[0].function, c.function) << c.symbol;
    EXPECT_EQ(frames[0].symbol, c.symbol_member) << c.symbol;
  }
}

// A trailing address wins over a leading one, so "both" gets 0xc and not 0xb. A frame without a
// usable address takes the previous one: the inlined frame repeats 0xa, and the value too wide for
// 64 bits falls back to 0xd. Before the first address there is nothing to inherit.
TEST(FrameIter, AddressesCarryOverToInlinedFrames) {
  auto frames = parse(
      "inline_before_any_address\n"
      "0: 0xa - outer\n"
      "      inlined_into_outer\n"
      "1: 0xb - both (0xc)\n"
      "2: run (0xd)\n"
      "3: 0x1ffffffffffffffff - too_wide\n");
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0], fn("inline_before_any_address"));
  EXPECT_EQ(frames[1], fn("outer", 0xa));
  EXPECT_EQ(frames[2], fn("inlined_into_outer", 0xa));
  EXPECT_EQ(frames[3], fn("both", 0xc));
  EXPECT_EQ(frames[4], fn("run", 0xd));
  EXPECT_EQ(frames[5], fn("too_wide", 0xd));
}

TEST(FrameIter, SourceLocations) {
  struct Case {
    std::string at;
    std::optional<std::string> abs_path, filename;
    std::optional<std::uint64_t> lineno, colno;
  };
  const Case cases[] = {
      {"/src/a.rs", "/src/a.rs", "a.rs", {}, {}},
      {"/src/a.rs:12", "/src/a.rs", "a.rs", 12, {}},
      {"a.rs:1:2", "a.rs", "a.rs", 1, 2},
      {"C:\\q\\src\\win.rs:5:6", "C:\\q\\src\\win.rs", "win.rs", 5, 6},
      {"/src/big.rs:123456789012345678901234:7", "/src/big.rs", "big.rs", {}, 7},
      {"/src/x.rs:18446744073709551615:1", "/src/x.rs", "x.rs", 18446744073709551615ull, 1},
  };
  for (const Case& c : cases) {
    auto frames = parse("0: 0x1 - f\n     at " + c.at + "\n");
    ASSERT_EQ(frames.size(), 1u) << c.at;
    EXPECT_EQ(frames[0].abs_path, c.abs_path) << c.at;
    EXPECT_EQ(frames[0].filename, c.filename) << c.at;
    EXPECT_EQ(frames[0].lineno, c.lineno) << c.at;
    EXPECT_EQ(frames[0].colno, c.colno) << c.at;
  }
}

TEST(FrameIter, ParenthesisInSymbolDropsTheLineAndReadsItsAtLine) {
  auto frames = parse(
      "0: 0x1 - call(x) tail\n"
      "      at /src/p.rs:1:1\n"
      "\n\n"
      "1: 0x2 - next\n");
  ASSERT_EQ(frames.size(), 2u);
  // The rejected line takes its address 0x1 with it, and its location line is then read as a frame
  // of its own, with the whole text as function name.
  EXPECT_EQ(frames[0], fn("at /src/p.rs:1:1"));
  EXPECT_EQ(frames[1], fn("next", 2));
}

TEST(FrameIter, InvalidUtf8DoesNotHideFrames) {
  auto frames = parse("0: 0x1 - caf\xe9\n     at /src/\xff.rs:3:4\n1: 0x2 - ok\n");
  ASSERT_EQ(frames.size(), 2u);
  // EF BF BD is U+FFFD, which stands in for the byte that could not be decoded.
  EXPECT_EQ(frames[0].function, "caf\xEF\xBF\xBD");
  EXPECT_EQ(frames[0].abs_path, "/src/\xEF\xBF\xBD.rs");
  EXPECT_EQ(frames[0].lineno, 3u);
  EXPECT_EQ(frames[1], fn("ok", 2));
}

TEST(FrameIter, ThreadsParseAtTheSameTime) {
  const std::string text = "0: 0x1 - a::h0123456789abcdef\n   at /x/a.rs:1:2\n1: 0x2 - $LT$b$GT$\n";
  const auto want = parse(text);
  std::vector<std::thread> threads;
  // One int per thread, not vector<bool>, whose packed bits would make writes to neighbouring
  // elements a data race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      bool all = true;
      for (int i = 0; i < 50; ++i) all = all && parse(text) == want;
      ok[t] = all;
    });
  // Joining first makes the results visible here and keeps the expectations on the main thread.
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_TRUE(v);
}

}  // namespace
}  // namespace quenlo::stacktrace_parser
