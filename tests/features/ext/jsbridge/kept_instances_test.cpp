// Kept instances: handed out again only for exactly the inputs they were
// loaded from, never when a job's own console, traces or watchdog come along.
#include "features/ext/jsbridge/kept_instances.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "corvane/js/watchdog.hpp"
#include "runtime/test_support.hpp"
#include "support/case_name.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::ext::jsbridge {
namespace {

// Every call builds a new but equal value, so a test that passes params() twice shows that
// instances are matched by the content of their inputs and not by the object passed in.
JsExtensionParams params(const std::string& name = "kept") {
  JsExtensionParams p;
  p.platform_tools = {"quenloPlatform", "console", "sleep", "export default {};"};
  p.limits = {33554432, 262144, 1048576};
  p.name = name;
  p.code = "export default { extensionMetadata() { return {}; } };\n";
  p.variables = {{"token", "a"}};
  return p;
}

class KeptInstancesTest : public ::testing::Test {
 protected:
  void TearDown() override { app_.wind_down(); }

  // Blocks until kept_ has answered. A failed load is recorded as a test failure and comes back as
  // nullptr, so callers check for null before they rely on comparing pointers.
  std::shared_ptr<JsExtension> get(JsExtensionParams p) {
    Result<std::shared_ptr<JsExtension>> made = ::quenlo::runtime::test::block_on(rt_.rt(), kept_.get(std::move(p)));
    EXPECT_TRUE(made) << made.error().render();
    return made ? *made : nullptr;
  }

  ::quenlo::runtime::test::CurrentRuntime rt_{2};
  test_support::TestApp app_;
  KeptInstances kept_;
};

struct Change {
  std::string name;
  std::function<void(JsExtensionParams&)> apply;
};

class AnyInput : public KeptInstancesTest, public ::testing::WithParamInterface<Change> {};

TEST_P(AnyInput, ThatChangedLoadsAnewInPlaceOfTheKeptOne) {
  EXPECT_EQ(kept_.find(params()), nullptr);
  // Held to the end of the test, so a later load can't reuse this instance's address and the
  // pointer comparisons below stay meaningful.
  const std::shared_ptr<JsExtension> first = get(params());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(get(params()), first);
  EXPECT_EQ(kept_.find(params()), first);

  JsExtensionParams changed = params();
  GetParam().apply(changed);
  EXPECT_EQ(kept_.find(changed), nullptr) << "a changed input is never answered with the kept instance";
  const std::shared_ptr<JsExtension> other = get(changed);
  EXPECT_EQ(kept_.find(changed), other);
  // Loading the changed inputs has pushed out the first instance, since both carry the name
  // "kept".
  EXPECT_EQ(kept_.find(params()), nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_EQ(get(changed), other);
  EXPECT_NE(get(params()), other) << "the old inputs load again: one instance is kept per name";
  EXPECT_EQ(kept_.size(), 1u);
}

// Each case alters one input and leaves the name alone, so the kept instance is found under the
// name but must be refused. PlatformTools adds just a newline: even a change without effect on the
// code counts.
INSTANTIATE_TEST_SUITE_P(
    Inputs, AnyInput,
    ::testing::Values(
        Change{"Code", [](JsExtensionParams& p) { p.code += "// another version\n"; }},
        Change{"AVariable", [](JsExtensionParams& p) { p.variables["token"] = "b"; }},
        Change{"AUserSetting", [](JsExtensionParams& p) { p.user_settings.hardwareAccelerationEnabled = true; }},
        Change{"Limits", [](JsExtensionParams& p) { p.limits.memory_limit *= 2; }},
        Change{"PlatformTools", [](JsExtensionParams& p) { p.platform_tools.platform_tools_code += "\n"; }},
        Change{"TheEnvironment", [](JsExtensionParams& p) { p.environment.jobIterationIndex = 1; }}),
    test_support::CaseName());

TEST_F(KeptInstancesTest, AJobsOwnInstanceIsNeverKept) {
  JsExtensionParams watched = params();
  watched.watchdog = std::make_shared<corvane::js::Watchdog>(std::chrono::seconds(30));
  const std::shared_ptr<JsExtension> once = get(watched);
  ASSERT_NE(once, nullptr);
  EXPECT_EQ(kept_.size(), 0u);
  // This load of the plain inputs is kept, so the find below meets an instance with otherwise
  // equal inputs and must still refuse it because of the watchdog.
  EXPECT_NE(get(params()), once);
  EXPECT_EQ(kept_.find(watched), nullptr) << "not even the instance kept for the same inputs";
}

TEST_F(KeptInstancesTest, ForgottenGoneOrClearedInstancesAreLoadedAgain) {
  const std::shared_ptr<JsExtension> a = get(params("a"));
  const std::shared_ptr<JsExtension> b = get(params("b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(kept_.size(), 2u);

  kept_.forget("a");
  // Loads "a" a second time, so both names are kept again before keep_only drops "b".
  EXPECT_NE(get(params("a")), a);
  EXPECT_EQ(get(params("b")), b);

  kept_.keep_only({"a"});
  EXPECT_EQ(kept_.size(), 1u);
  EXPECT_NE(get(params("b")), b);

  kept_.clear();
  EXPECT_EQ(kept_.size(), 0u);
}

TEST_F(KeptInstancesTest, ALoadThatFailsKeepsNothing) {
  JsExtensionParams broken = params();
  broken.code = "export default {;";
  // Calls kept_ directly, because the get helper would report the expected error as a test
  // failure.
  Result<std::shared_ptr<JsExtension>> made = ::quenlo::runtime::test::block_on(rt_.rt(), kept_.get(broken));
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().render(), ::testing::HasSubstr("SyntaxError"));
  EXPECT_EQ(kept_.size(), 0u);
}

}  // namespace
}  // namespace quenlo::features::ext::jsbridge
