#include "utils/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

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
  std::set<char> seen;
  for (char c : prefixed_random_id("x", 62000).substr(2)) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(PrefixedRandomId, IdsDiffer) {
  EXPECT_NE(prefixed_random_id("p", 32), prefixed_random_id("p", 32));
}

}  // namespace
}  // namespace quenlo::utils::random
