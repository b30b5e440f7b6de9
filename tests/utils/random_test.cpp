#include "utils/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quenlo::utils::random {
namespace {

bool is_alnum_ascii(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

TEST(PrefixedRandomId, ShapeAndAlphabet) {
  for (std::size_t n : {0u, 1u, 12u, 64u, 300u}) {
    const std::string id = prefixed_random_id("notice", n);
    ASSERT_EQ(id.size(), 7 + n);
    EXPECT_EQ(id.substr(0, 7), "notice_");
    for (char c : id.substr(7)) EXPECT_TRUE(is_alnum_ascii(c)) << id;
  }
  EXPECT_EQ(prefixed_random_id("", 0), "_");
}

TEST(PrefixedRandomId, DrawsFromTheWholeAlphabet) {
  // 62 000 draws: a missing character would have probability below 1e-400.
  // The pooled generator serves them across many of its blocks.
  for (const RandomFill& fill : {RandomFill(os_random_fill), RandomFill(pooled_random_fill)}) {
    std::set<char> seen;
    for (char c : prefixed_random_id("x", 62000, fill).substr(2)) seen.insert(c);
    EXPECT_EQ(seen.size(), 62u);
  }
}

TEST(PrefixedRandomId, IdsDiffer) {
  EXPECT_NE(prefixed_random_id("p", 32), prefixed_random_id("p", 32));
  EXPECT_NE(prefixed_random_id("p", 32, pooled_random_fill), prefixed_random_id("p", 32, pooled_random_fill));
}

// Asks of every size, within a block and across its end, are filled whole and
// never repeat what was handed out before.
TEST(PooledRandomFill, FillsEveryAskWithFreshBytes) {
  std::set<std::vector<unsigned char>> seen;
  for (std::size_t n : {16u, 7u, 500u, 512u, 513u, 2000u, 16u}) {
    std::vector<unsigned char> bytes(n, 0);
    ASSERT_TRUE(pooled_random_fill(bytes));
    std::vector<unsigned char> head(bytes.begin(), bytes.begin() + 7);
    EXPECT_TRUE(seen.insert(head).second) << n;
    if (n >= 64) {
      EXPECT_NE(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 32),
                std::vector<unsigned char>(bytes.end() - 32, bytes.end()));
    }
  }
}

}  // namespace
}  // namespace quenlo::utils::random
