// The watchdog that bounds untrusted JavaScript: a guarded call past its
// limit is interrupted, a call within it is untouched, and an instance made
// after the watchdog fired never runs at all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "corvane/js/watchdog.hpp"
#include "js_test_support.hpp"

namespace quenlo::corvane::js::test {
namespace {

class JsWatchdogTest : public JsTest {
 protected:
  static Task<Result<std::string>> guarded_eval(std::shared_ptr<Watchdog> watchdog, std::shared_ptr<Engine> engine,
                                                std::string code) {
    Task<Result<std::string>> call = eval_task(std::move(engine), std::move(code));
    co_return co_await watchdog->guard(std::move(call));
  }
  Result<std::string> guarded(const std::shared_ptr<Watchdog>& watchdog, const std::shared_ptr<Engine>& engine,
                              const std::string& code) {
    return block(guarded_eval(watchdog, engine, code));
  }
};

TEST_F(JsWatchdogTest, ALoopPastTheLimitIsInterruptedAndACallWithinItIsNot) {
  // A limit no call of a loaded machine reaches, and one the loop passes.
  auto patient = std::make_shared<Watchdog>(std::chrono::minutes(10));
  auto strict = std::make_shared<Watchdog>(std::chrono::milliseconds(200));
  LoadRequest request{test_tools(), default_limits(), nullptr, "good", fixture("good.js"), patient};
  auto engine = block(load_instance(std::move(request), nullptr));
  ASSERT_TRUE(engine) << engine.error().render();
  strict->attach(**engine);

  auto quick = guarded(patient, *engine, "1 + 1");
  ASSERT_TRUE(quick) << quick.error().render();
  EXPECT_EQ(*quick, "2");
  EXPECT_FALSE(patient->fired());
  EXPECT_FALSE((*engine)->interrupted());

  auto looping = guarded(strict, *engine, "while (true) {}");
  ASSERT_FALSE(looping);
  EXPECT_TRUE(strict->fired());
  EXPECT_TRUE((*engine)->interrupted());
}

TEST_F(JsWatchdogTest, AModuleLoopingAtTopLevelFailsItsLoadAndLaterInstancesStartInterrupted) {
  auto watchdog = std::make_shared<Watchdog>(std::chrono::milliseconds(300));
  LoadRequest request{test_tools(), default_limits(), nullptr, "looping",
                      "while (true) {}\nexport default {};\n", watchdog};
  auto loading = block(watchdog->guard(load_instance(std::move(request), nullptr)));
  ASSERT_FALSE(loading);
  EXPECT_NE(loading.error().render().find("js-extension-module-attach looping"), std::string::npos)
      << loading.error().render();

  LoadRequest later{test_tools(), default_limits(), nullptr, "good", fixture("good.js"), watchdog};
  auto after = block(load_instance(std::move(later), nullptr));
  EXPECT_FALSE(after) << "an instance attached after the watchdog fired ran its module";
}

}  // namespace
}  // namespace quenlo::corvane::js::test
