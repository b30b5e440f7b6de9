// Spare engines: loaded in the background from exactly the inputs that ask
// for them, handed out once, never for other inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane/js/context.hpp"
#include "corvane/js/scope.hpp"
#include "features/ext/jsbridge/spare_engines.hpp"
#include "runtime/test_support.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::ext::jsbridge {
namespace {

namespace js = corvane::js;

js::LoadRequest request(const std::string& marker, std::uint64_t memory_limit = 33554432) {
  js::LoadRequest r;
  r.tools = {"quenloPlatform", "console", "sleep", "export default {};"};
  r.limits = {memory_limit, 262144, 1048576};
  r.name = "spare";
  r.code = "globalThis.marker = \"" + marker + "\";\n"
           "export default { extensionMetadata: () => ({ name: \"spare\", version: 1, description: \"\","
           " supportedMediaType: \"video\" }) };\n";
  return r;
}

::quenlo::runtime::Task<Result<std::string>> marker_op(js::Scope* scope) {
  co_return co_await js::context::evaluate_code(*scope, "globalThis.marker", "spare");
}

class SpareEnginesTest : public ::testing::Test {
 protected:
  void TearDown() override { app_.wind_down(); }

  // The module's marker in `engine`: which code it was loaded from.
  std::string marker(const std::shared_ptr<js::Engine>& engine) {
    std::move_only_function<::quenlo::runtime::Task<Result<std::string>>(js::Scope&)> op = [](js::Scope& s) { return marker_op(&s); };
    Result<std::string> text = ::quenlo::runtime::test::block_on(rt_.rt(), engine->run<std::string>(std::move(op)));
    EXPECT_TRUE(text) << text.error().render();
    return text.value_or("");
  }

  // Asks until the spare for `r` has loaded in the background.
  SpareEngines::Taken next_taken(const js::LoadRequest& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      SpareEngines::Taken taken = spares_->take(r);
      if (taken.engine) return taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  std::shared_ptr<js::Engine> next_spare(const js::LoadRequest& r) { return next_taken(r).engine; }
  std::shared_ptr<js::Engine> take(const js::LoadRequest& r) { return spares_->take(r).engine; }

  ::quenlo::runtime::test::CurrentRuntime rt_{2};
  test_support::TestApp app_;
  std::shared_ptr<SpareEngines> spares_ = std::make_shared<SpareEngines>(app_);
};

TEST_F(SpareEnginesTest, ASpareComesFromTheSameInputsAndServesOnce) {
  // Nothing is loaded before the first ask.
  EXPECT_EQ(take(request("a")), nullptr);
  std::shared_ptr<js::Engine> a = next_spare(request("a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(marker(a), "\"a\"");

  // Another code or other limits never get a's spare.
  std::shared_ptr<js::Engine> again = next_spare(request("a"));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, a);
  EXPECT_EQ(take(request("b")), nullptr);
  EXPECT_EQ(take(request("a", 67108864)), nullptr);
  std::shared_ptr<js::Engine> b = next_spare(request("b"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(marker(b), "\"b\"");
}

// Asks that come faster than a spare loads get more spares of their kind,
// up to a bound; a taken spare is replaced, so the count holds once reached.
TEST_F(SpareEnginesTest, AsksFasterThanOneLoadGrowTheSparesOfTheirKind) {
  const js::LoadRequest a = request("a");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (spares_->held(a) < SpareEngines::kMaxSparesOfAKind && std::chrono::steady_clock::now() < deadline) {
    (void)take(a);
    EXPECT_LE(spares_->held(a), SpareEngines::kMaxSparesOfAKind);
  }
  EXPECT_EQ(spares_->held(a), SpareEngines::kMaxSparesOfAKind);
  for (int i = 0; i < 10; ++i) {
    (void)take(a);
    EXPECT_EQ(spares_->held(a), SpareEngines::kMaxSparesOfAKind);
  }
  // Other inputs are another kind, counted apart.
  EXPECT_EQ(spares_->held(request("b")), 0U);
  EXPECT_EQ(take(request("b")), nullptr);
  EXPECT_EQ(spares_->held(request("b")), 1U);
}

// A job's instance has a console: its spare is loaded with one that holds
// what it says until the job's console is attached, and is never handed to
// an ask without a console, nor the other way round.
TEST_F(SpareEnginesTest, AConsoleAskGetsASpareWhoseConsoleWaitsForItsSink) {
  auto [tx, rx] = ::quenlo::runtime::channel<js::console::ConsoleEntry>(8);
  js::LoadRequest with_console = request("c");
  with_console.code = "console.log('loading');\n" + with_console.code;
  with_console.console = std::make_shared<js::console::ChannelSink<js::console::ConsoleEntry>>(std::move(tx));
  js::LoadRequest without_console = with_console;
  without_console.console = nullptr;

  EXPECT_EQ(take(with_console), nullptr);
  SpareEngines::Taken taken = next_taken(with_console);
  ASSERT_NE(taken.engine, nullptr);
  ASSERT_NE(taken.console, nullptr);
  EXPECT_EQ(marker(taken.engine), "\"c\"");
  // The other kind of ask starts from nothing, whatever is ready for this one.
  EXPECT_EQ(take(without_console), nullptr);
  std::shared_ptr<js::Engine> plain = next_spare(without_console);
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain, taken.engine);

  ::quenlo::runtime::test::block_on(rt_.rt(), taken.console->attach(with_console.console));
  std::optional<js::console::ConsoleEntry> said = ::quenlo::runtime::test::block_on(rt_.rt(), rx.recv());
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, (js::console::ConsoleEntry{"log", {"loading"}}));
}

}  // namespace
}  // namespace quenlo::features::ext::jsbridge
