#include "error/error.hpp"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

struct MissingThing {
  std::string name;
};

Error chain_of(std::vector<std::string> outer_first) {
  Error e = Error::msg(outer_first.back());
  for (size_t i = outer_first.size() - 1; i-- > 0;) e = std::move(e).context(outer_first[i]);
  return e;
}

TEST(ErrorText, FormsByNumberOfCauses) {
  struct Case {
    std::vector<std::string> chain;
    std::string text;
  };
  const Case cases[] = {
      {{"kv-store-get key"}, "kv-store-get key"},
      {{"corvane-fs-mkdir path=/x", "Permission denied (os error 13)"},
       "corvane-fs-mkdir path=/x\n\nCaused by:\n    Permission denied (os error 13)"},
      {{"a", "b", "c", "d"}, "a\n\nCaused by:\n    0: b\n    1: c\n    2: d"},
      {{"outer", "line one\nline two"}, "outer\n\nCaused by:\n    line one\n    line two"},
      {{"outer", "middle\nsecond", "inner"}, "outer\n\nCaused by:\n    0: middle\n       second\n    1: inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_of(c.chain).render(), c.text);
}

TEST(ErrorText, TenCausesKeepTheFieldWidth) {
  std::vector<std::string> chain{"top"};
  for (int i = 0; i < 11; ++i) chain.push_back("c" + std::to_string(i));
  const std::string text = chain_of(chain).render();
  EXPECT_NE(text.find("\n    9: c9\n   10: c10"), std::string::npos) << text;
}

struct FixedStack final : CapturedStack {
  std::string render() const override { return "   0: frame"; }
};

TEST(ErrorText, StackSectionWhenCaptured) {
  set_stack_capture([]() -> std::shared_ptr<const CapturedStack> { return std::make_shared<FixedStack>(); });
  Error e = Error::msg("inner").context("outer");
  set_stack_capture(nullptr);
  EXPECT_EQ(e.render(), "outer\n\nCaused by:\n    inner\n\nStack backtrace:\n   0: frame");
  EXPECT_EQ(Error::msg("plain").render(), "plain");
}

TEST(ErrorChain, TypedLayerFoundAnywhere) {
  Error inner = Error::typed("missing var", MissingThing{"API_KEY"}).context("job-run").context("outer");
  ASSERT_NE(inner.find<MissingThing>(), nullptr);
  EXPECT_EQ(inner.find<MissingThing>()->name, "API_KEY");
  Error outer = Error::msg("x").context_typed("typed-outer", MissingThing{"B"}).context("top");
  EXPECT_EQ(outer.find<MissingThing>()->name, "B");
  EXPECT_EQ(Error::msg("none").find<MissingThing>(), nullptr);
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"top", "typed-outer", "x"}));
}

Result<int> half(int v) {
  if (v % 2) return fail("odd " + std::to_string(v));
  return v / 2;
}
Result<int> quarter(int v) { return TRY(half(TRY(half(v)))); }
Result<int> quarter_ctx(int v) { return TRY_CTX(half(TRY(half(v))), "quarter"); }
Result<void> check(int v) {
  TRY(half(v));
  return {};
}

TEST(ErrorTry, PropagatesAndUnwraps) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd 3");
  EXPECT_EQ(quarter_ctx(6).error().render(), "quarter\n\nCaused by:\n    odd 3");
  EXPECT_TRUE(check(2).has_value());
  EXPECT_FALSE(check(3).has_value());
}

}  // namespace
}  // namespace quenlo
