/*
 * Runs merge_override over pairs of JSON documents kept as text and parsed in the test body, so
 * spacing and member order do not affect the comparison.
 */
#include "utils/json_merge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::utils::json {
namespace {

using nlohmann::json;

struct MergeCase {
  std::string name;
  std::string base;
  std::string override;
  std::string expected;
};

class MergeOverride : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeOverride, Merges) {
  const json base = json::parse(GetParam().base);
  const json over = json::parse(GetParam().override);
  // Copies from before the call, to show that merging leaves both inputs as they were.
  const json base_before = base;
  const json over_before = over;
  EXPECT_EQ(merge_override(base, over), json::parse(GetParam().expected));
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(over, over_before);
}

// In NestedRemoveAndAdd the null takes c out of b, e joins d there, and a stays. A null member is
// also dropped where there was nothing to remove, as x in MissingMemberCreated; only a null base
// keeps the override's nulls. Names become part of the test names, so they must be unique, without
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeOverride,
    testing::Values(
        MergeCase{"NestedRemoveAndAdd", R"({"a":1,"b":{"c":1,"d":2}})", R"({"b":{"c":null,"e":3},"f":4})",
                  R"({"a":1,"b":{"d":2,"e":3},"f":4})"},
        MergeCase{"NullOverrideGivesBase", R"({"a":1})", "null", R"({"a":1})"},
        MergeCase{"NullBaseGivesOverride", "null", R"({"a":2})", R"({"a":2})"},
        MergeCase{"NullBaseKeepsNullMembers", "null", R"({"a":null,"b":{"c":null}})", R"({"a":null,"b":{"c":null}})"},
        MergeCase{"BothNull", "null", "null", "null"},
        MergeCase{"TextOverrideReplaces", R"({"a":1})", R"("x")", R"("x")"},
        MergeCase{"ObjectOverNonObject", "[1,2]", R"({"a":null,"b":1})", R"({"b":1})"},
        MergeCase{"ArrayReplacesWhole", R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
        MergeCase{"MissingMemberCreated", R"({})", R"({"q":{"type":"high","x":null}})", R"({"q":{"type":"high"}})"}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::utils::json
