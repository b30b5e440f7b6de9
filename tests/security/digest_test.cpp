#include "security/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::security {
namespace {

// The published test vectors, and bytes that are not text.
TEST(Sha256Hex, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(sha256_hex(bytes), hex);
}

}  // namespace
}  // namespace quenlo::security
