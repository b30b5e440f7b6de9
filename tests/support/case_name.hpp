#pragma once
// The name generator of table tests: each case is listed under its own
// `name` (letters, digits and underscores), so that ctest shows the same
// readable names in every build and -R filters keep working.
//
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::Values(Case{"crlf", ...}, ...),
//                            test_support::CaseName());
#include <gtest/gtest.h>

#include <string>

namespace quenlo::test_support {

struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace quenlo::test_support
