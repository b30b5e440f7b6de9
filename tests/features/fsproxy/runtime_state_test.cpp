/*
 * Generates two states and cuts each text at its fixed prefix: 27 + 10 characters for the
 * endpoint, 16 + 64 for the secret.
 */
#include "features/fsproxy/runtime_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace quenlo::features::fsproxy {
namespace {

bool alphanumeric(std::string_view s) {
  // Taken as unsigned char, since isalnum is undefined for negative values.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST(FsProxyRuntimeState, FixedPrefixesThenRandomLettersAndDigits) {
  const auto a = RuntimeState::generate();
  const auto b = RuntimeState::generate();
  // Asserted first, because substr throws when it starts past the end.
  ASSERT_EQ(a.endpoint.size(), 37u);
  ASSERT_EQ(a.secret.size(), 80u);
  EXPECT_EQ(a.endpoint.substr(0, 27), "internal/fs_proxy_endpoint_");
  EXPECT_EQ(a.secret.substr(0, 16), "fs_proxy_secret_");
  EXPECT_TRUE(alphanumeric(a.endpoint.substr(27)));
  EXPECT_TRUE(alphanumeric(a.secret.substr(16)));
  // New on every start.
  EXPECT_NE(a.endpoint, b.endpoint);
  EXPECT_NE(a.secret, b.secret);
}

}  // namespace
}  // namespace quenlo::features::fsproxy
