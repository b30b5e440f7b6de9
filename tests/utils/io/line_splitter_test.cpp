#include "utils/io/line_splitter.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quenlo::utils::io {
namespace {

using Lines = std::vector<std::string>;

std::optional<std::string> next_line(LineSplitter& s) {
  std::string line;
  if (!s.next(line)) return std::nullopt;
  return line;
}

void drain(LineSplitter& s, Lines& out) {
  while (auto line = next_line(s)) out.push_back(std::move(*line));
}

// The ways of taking lines: one at a time, or as many views at once as the
// bytes fed allow (or three at most), with next_view() for the rest.
enum class Road { one_at_a_time, views, views_by_three };

void drain_views(LineSplitter& s, Lines& out, std::size_t room) {
  std::vector<std::string_view> views(room);
  std::string_view line;
  while (true) {
    const std::size_t n = s.take_views(views);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(views[i]);
    if (n == room) continue;
    if (!s.next_view(line)) break;
    out.emplace_back(line);
  }
}

// Feeds `chunks` as separate reads, each cut further into pieces of at most
// `piece` bytes, then ends the input.
Lines split_by(Road road, const std::vector<std::string>& chunks, std::size_t piece, std::size_t max_line) {
  LineSplitter s(max_line);
  Lines out;
  const auto take = [&] {
    if (road == Road::one_at_a_time) return drain(s, out);
    drain_views(s, out, road == Road::views ? 8192 : 3);
  };
  for (const auto& chunk : chunks) {
    for (std::size_t at = 0; at < chunk.size(); at += piece) {
      s.feed(std::string_view(chunk).substr(at, piece));
      take();
    }
  }
  s.end_of_input();
  take();
  return out;
}

// The lines, the same by both roads.
Lines split(const std::vector<std::string>& chunks, std::size_t piece = 8192,
            std::size_t max_line = kMaxLineBytes) {
  Lines one = split_by(Road::one_at_a_time, chunks, piece, max_line);
  for (const Road road : {Road::views, Road::views_by_three})
    EXPECT_EQ(split_by(road, chunks, piece, max_line), one) << "piece " << piece;
  return one;
}

struct Case {
  const char* name;
  std::string input;
  Lines expected;
};

class Terminators : public ::testing::TestWithParam<Case> {};

TEST_P(Terminators, SameLinesWhateverTheChunking) {
  const Case& c = GetParam();
  for (std::size_t piece : {1, 2, 3, 7, 8192}) {
    EXPECT_EQ(split({c.input}, piece), c.expected) << "piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Terminators,
    ::testing::Values(Case{"crlf", "a\r\nb\n", {"a", "b"}},
                      Case{"lfcr", "a\n\rb", {"a", "b"}},
                      Case{"cr_cr", "a\r\rb", {"a", "", "b"}},
                      Case{"lf_lf", "a\n\nb", {"a", "", "b"}},
                      Case{"crlf_crlf", "\r\n\r\n", {"", ""}},
                      Case{"lfcr_then_lf", "\n\r\n", {"", ""}},
                      Case{"crlf_then_cr", "x\r\n\ry", {"x", "", "y"}},
                      Case{"unterminated", "a", {"a"}},
                      Case{"empty", "", {}},
                      Case{"single_lf", "\n", {""}},
                      Case{"single_cr", "\r", {""}},
                      Case{"progress", "50%\r60%\r100%\n", {"50%", "60%", "100%"}},
                      Case{"invalid_utf8_replaced", "\xC3\xA9\xFFz\n\xE2\x82\n",
                           {"\xC3\xA9\xEF\xBF\xBDz", "\xEF\xBF\xBD"}},
                      Case{"multibyte_kept_whole", "\xF0\x9F\x8E\xAC clip\n", {"\xF0\x9F\x8E\xAC clip"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSplitter, TerminatorAtTheEndOfAReadWaitsForTheNextRead) {
  LineSplitter s;
  s.feed("50%\r");
  EXPECT_EQ(next_line(s), std::nullopt);  // held: the LF may follow
  s.feed("\n60%\r");
  EXPECT_EQ(next_line(s), "50%");
  EXPECT_EQ(next_line(s), std::nullopt);
  s.end_of_input();
  EXPECT_EQ(next_line(s), "60%");
  EXPECT_EQ(next_line(s), std::nullopt);
}

TEST(LineSplitter, LinesAreAppendedToWhatTheCallerHolds) {
  LineSplitter s;
  s.feed("ab\ncd\n\xFF\n");
  std::string out = "kept|";
  ASSERT_TRUE(s.next(out));
  EXPECT_EQ(out, "kept|ab");
  ASSERT_TRUE(s.next(out));
  EXPECT_EQ(out, "kept|abcd");
  s.end_of_input();
  ASSERT_TRUE(s.next(out));
  EXPECT_EQ(out, "kept|abcd\xEF\xBF\xBD");
  EXPECT_FALSE(s.next(out));
}

TEST(LineSplitter, HeldTerminatorNotPairedWithTheSameKind) {
  EXPECT_EQ(split({"a\r", "\rb"}), (Lines{"a", "", "b"}));
  EXPECT_EQ(split({"a\n", "\rb"}), (Lines{"a", "b"}));
  EXPECT_EQ(split({"a\r", "b"}), (Lines{"a", "b"}));
}

TEST(LineSplitter, LongLinesAreCutWithoutLosingBytes) {
  // With a limit of 8 bytes, from pieces smaller and larger than the limit.
  for (std::size_t piece : {3, 8192}) {
    EXPECT_EQ(split({"abcdefghij\nxy\n"}, piece, 8), (Lines{"abcdefgh", "ij", "xy"})) << piece;
    EXPECT_EQ(split({"abcdefgh\nxy\n"}, piece, 8), (Lines{"abcdefgh", "xy"})) << piece;
  }
  // A line of exactly the limit before a CR/LF pair gives no extra empty line.
  EXPECT_EQ(split({"abcdefgh\r", "\nx"}, 8, 8), (Lines{"abcdefgh", "x"}));
  EXPECT_EQ(split({"abcdefghi\r\nx"}, 4, 8), (Lines{"abcdefgh", "i", "x"}));
  // The cut moves back to the start of a multi-byte sequence.
  EXPECT_EQ(split({"abcdefg\xC3\xA9z\n"}, 5, 8), (Lines{"abcdefg", "\xC3\xA9z"}));
  EXPECT_EQ(split({"abcde\xF0\x9F\x8E\xAC\n"}, 5, 8), (Lines{"abcde", "\xF0\x9F\x8E\xAC"}));
}

TEST(LineSplitter, OneMebibyteLimit) {
  std::string big(kMaxLineBytes * 2 + 10, 'x');
  big[kMaxLineBytes - 1] = '\xC3';  // a two-byte sequence across the first cut
  big[kMaxLineBytes] = '\xA9';
  const Lines lines = split({big + "\nend"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), kMaxLineBytes - 1);
  EXPECT_EQ(lines[1].substr(0, 2), "\xC3\xA9");
  std::size_t total = 0;
  for (std::size_t i = 0; i < 3; ++i) total += lines[i].size();
  EXPECT_EQ(total, big.size());
  EXPECT_EQ(lines[3], "end");
}

// Lines of every length up to past a 64-byte block, ended by each kind of
// terminator, so that lines and pairs fall across every block boundary; now
// and then a line with a character beyond ASCII, or with a byte that is not
// UTF-8 at all.
TEST(LineSplitter, ViewsMatchAcrossBlocks) {
  const char* const terminators[] = {"\n", "\r", "\r\n", "\n\r"};
  std::string bytes;
  Lines expected;
  for (std::size_t i = 0; i < 600; ++i) {
    std::string line(1 + i % 70, static_cast<char>('a' + i % 26));
    std::string text = line;
    if (i % 7 == 0) {
      line += "\xC3\xA9";
      text += "\xC3\xA9";
    }
    if (i % 11 == 0) {
      line.insert(line.size() / 2, "\xFF");
      text.insert(text.size() / 2, "\xEF\xBF\xBD");
    }
    expected.push_back(text);
    bytes += line;
    bytes += terminators[i % 4];
  }
  for (std::size_t piece : {1, 63, 64, 65, 1000, 65536}) EXPECT_EQ(split({bytes}, piece), expected) << piece;
}

TEST(FindLineEnd, FindsTheFirstTerminatorAtEveryOffset) {
  for (std::size_t len = 0; len < 150; ++len) {
    std::string s(len, 'a');
    EXPECT_EQ(find_line_end(s), std::string_view::npos) << len;
    for (std::size_t at = 0; at < len; ++at) {
      for (char t : {'\r', '\n'}) {
        std::string c = s;
        c[at] = t;
        if (at + 1 < len) c[len - 1] = '\n';  // a later terminator must not win
        ASSERT_EQ(find_line_end(c), at) << len << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace quenlo::utils::io
