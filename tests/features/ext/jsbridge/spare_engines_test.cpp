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
  std::shared_ptr<js::Engine> next_spare(const js::LoadRequest& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::shared_ptr<js::Engine> engine = spares_->take(r)) return engine;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  ::quenlo::runtime::test::CurrentRuntime rt_{2};
  test_support::TestApp app_;
  std::shared_ptr<SpareEngines> spares_ = std::make_shared<SpareEngines>(app_);
};

TEST_F(SpareEnginesTest, ASpareComesFromTheSameInputsAndServesOnce) {
  // Nothing is loaded before the first ask.
  EXPECT_EQ(spares_->take(request("a")), nullptr);
  std::shared_ptr<js::Engine> a = next_spare(request("a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(marker(a), "\"a\"");
  // Taken: the next one is still loading.
  EXPECT_EQ(spares_->take(request("a")), nullptr);

  // Another code or other limits never get a's spare.
  std::shared_ptr<js::Engine> again = next_spare(request("a"));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, a);
  EXPECT_EQ(spares_->take(request("b")), nullptr);
  EXPECT_EQ(spares_->take(request("a", 67108864)), nullptr);
  std::shared_ptr<js::Engine> b = next_spare(request("b"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(marker(b), "\"b\"");
}

}  // namespace
}  // namespace quenlo::features::ext::jsbridge
