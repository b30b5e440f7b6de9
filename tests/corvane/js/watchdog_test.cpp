// The watchdog that bounds untrusted JavaScript: a guarded call past its
// limit is interrupted, a call within it is untouched, an instance made
// after the watchdog fired never runs at all, and an interrupt cleared on the
// instance's strand never reaches the operation queued behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "corvane/js/watchdog.hpp"
#include "runtime/runtime.hpp"
#include "js_test_support.hpp"
#include "support/failure.hpp"

namespace quenlo::corvane::js::test {
namespace {

using ::testing::HasSubstr;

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
  EXPECT_THAT(test_support::failure_text(looping), HasSubstr("InternalError: interrupted"));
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
  EXPECT_THAT(test_support::failure_text(after), HasSubstr("InternalError: interrupted"))
      << "an instance attached after the watchdog fired ran its module";
}

// As the REPL does it: the loop's operation starts the next call (which
// queues behind it on the strand), loops until the watchdog fires, then
// disarms it and clears the flag before leaving the strand.
Task<void> queue_next_call(std::shared_ptr<Engine> engine, std::shared_ptr<std::promise<Result<std::string>>> next) {
  std::move_only_function<Task<Result<std::string>>(Scope&)> op = [](Scope& s) { return eval_op(&s, "6 * 7"); };
  Result<std::string> r = co_await engine->run<std::string>(std::move(op));
  next->set_value(std::move(r));
}

Task<Result<std::string>> loop_then_settle(Scope* scope, std::shared_ptr<Engine> engine,
                                           std::shared_ptr<Watchdog> watchdog,
                                           std::shared_ptr<std::promise<Result<std::string>>> next) {
  ::quenlo::runtime::spawn(queue_next_call(engine, next));
  Result<std::string> looped = co_await eval_op(scope, "while (true) {}");
  if (watchdog->disarm()) engine->clear_interrupt();
  co_return looped;
}

Task<Result<std::string>> guarded_loop(std::shared_ptr<Engine> engine, std::shared_ptr<Watchdog> watchdog,
                                       std::shared_ptr<std::promise<Result<std::string>>> next) {
  std::weak_ptr<Engine> weak = engine;
  std::move_only_function<Task<Result<std::string>>(Scope&)> op = [weak, watchdog, next](Scope& s) {
    return loop_then_settle(&s, weak.lock(), watchdog, next);
  };
  Task<Result<std::string>> call = engine->run<std::string>(std::move(op));
  co_return co_await watchdog->guard(std::move(call));
}

TEST_F(JsWatchdogTest, AnInterruptClearedOnTheStrandSparesTheCallQueuedBehind) {
  auto watchdog = std::make_shared<Watchdog>(std::chrono::milliseconds(200));
  std::shared_ptr<Engine> engine = load_good();
  ASSERT_TRUE(engine);
  watchdog->attach(*engine);
  auto next = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> queued = next->get_future();

  EXPECT_THAT(test_support::failure_text(block(guarded_loop(engine, watchdog, next))),
              HasSubstr("InternalError: interrupted"));
  ASSERT_EQ(queued.wait_for(::quenlo::runtime::test::kHangGuard), std::future_status::ready);
  Result<std::string> answer = queued.get();
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(*answer, "42");
  EXPECT_FALSE(engine->interrupted());
}

}  // namespace
}  // namespace quenlo::corvane::js::test
