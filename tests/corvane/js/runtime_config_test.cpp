// The runtime limits as the two commands that take them read them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "codec/codec.hpp"
#include "corvane/js/runtime.hpp"

namespace quenlo::corvane::js::runtime {
namespace {

using nlohmann::json;

// Both accepted forms end in the same field order: memory_limit, max_stack_size, gc_threshold.
TEST(RuntimeConfig, ReadsObjectsAndListsAndNamesItsTypesInMessages) {
  // The keys come out of field order and with one too many. Fields are matched by name, so
  // memory_limit's 1 lands first in {1, 2, 3}, and the unknown fourth is ignored, not refused.
  const auto object = codec::read_value<RuntimeConfig>(
      json{{"gc_threshold", 3}, {"max_stack_size", 2}, {"memory_limit", 1}, {"fourth", 4}});
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*object, (RuntimeConfig{1, 2, 3}));
  EXPECT_EQ(codec::read_value<RuntimeConfig>(json::array({1, 2, 3})).value_or(RuntimeConfig{}), (RuntimeConfig{1, 2, 3}));

  struct Case {
    json value;
    std::string message;
  };
  // Each row breaks one thing, so its message can come from that fault alone. A short list names
  // the length it needs, a long one only asks for fewer elements.
  const Case cases[] = {
      {{{"memory_limit", -1}, {"max_stack_size", 2}, {"gc_threshold", 3}},
       "invalid value: integer `-1`, expected usize"},
      {{{"memory_limit", 1}, {"max_stack_size", 1.5}, {"gc_threshold", 3}},
       "invalid type: floating point `1.5`, expected usize"},
      {{{"memory_limit", 1}, {"max_stack_size", 2}, {"gc_threshold", "3"}}, "invalid type: string \"3\", expected usize"},
      {json::array({1, 2}), "invalid length 2, expected struct RuntimeConfig with 3 elements"},
      {json::array({1, 2, 3, 4}), "invalid length 4, expected fewer elements in array"},
      {{{"memory_limit", 1}, {"gc_threshold", 3}}, "missing field `max_stack_size`"},
  };
  // The offending value is printed with each check, since the loop gives all rows the same source
  // position.
  for (const auto& c : cases) {
    auto r = codec::read_value<RuntimeConfig>(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().message(), c.message) << c.value.dump();
  }
}

}  // namespace
}  // namespace quenlo::corvane::js::runtime
