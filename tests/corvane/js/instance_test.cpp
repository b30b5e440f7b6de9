// Loading extensions into engine instances: limits, module attachment and
// its error texts, the platform-tools module, imports.
#include <gmock/gmock.h>

#include <filesystem>

#include "corvane/js/js_test_support.hpp"

namespace quenlo::corvane::js::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The comparison is exact, down to the leading newline and the trailing spaces. The generated
// module publishes the default export as a global of the same name, falls back to the whole
// namespace when there is no default, and throws if neither is defined.
TEST(LoaderText, IsTheLiteralTextWithTheNameAtEachPlace) {
  EXPECT_EQ(context::loader_text("N"),
            "\n            import * as N from 'N';\n\n            if (typeof N.default !== 'undefined') {\n"
            "              globalThis.N = N.default;\n            } else if (typeof N !== 'undefined') {\n"
            "              globalThis.N = N;\n            } else {\n"
            "              throw new Error('module-import-failed');\n            }\n          ");
}

TEST(PlatformToolsCode, ReplacesEveryPlaceholderAndLeavesOtherCodeAlone) {
  // The members are the module name, the console symbol, the sleep symbol and the code. The
  // console placeholder stands in the code twice, so replacing only the first match would fail
  // here.
  PlatformToolsConfig tools{"m", "con", "slp",
                            "a($$__QUENLO_INTERNAL_CONSOLE_SYMBOL, $$__QUENLO_INTERNAL_SLEEP_SYMBOL, "
                            "$$__QUENLO_INTERNAL_CONSOLE_SYMBOL)"};
  EXPECT_EQ(platform_tools_code(tools), "a(con, slp, con)");
  tools.platform_tools_code = "export default 1;";
  EXPECT_EQ(platform_tools_code(tools), "export default 1;");
}

using JsInstanceTest = JsTest;

TEST_F(JsInstanceTest, LoadsAWellFormedExtensionWithItsBridges) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  EXPECT_EQ(eval(engine, "typeof quenloPlatform.sleep"), "\"function\"");
  // Results come back as JSON text, which is why the expected strings carry their own quotes. The
  // bridge is also a bare global, named sleep and declaring one parameter.
  EXPECT_EQ(eval(engine, "[sleep.name, sleep.length]"), "[\"sleep\",1]");
  EXPECT_EQ(eval(engine, "quenloPlatform.console === console"), "true");
  EXPECT_TRUE(bridge_failures_.empty());
}

struct LoadFailureCase {
  const char* fixture;
  // Only a prefix is compared, so a case can leave out the engine's own wording after it.
  const char* inner_prefix;  // the text inside the outer context
};

class LoadFailureTest : public JsTest, public ::testing::WithParamInterface<LoadFailureCase> {};

// The chain has exactly two entries: the outer context, which quotes the extension's name and its
// whole code, and the text of the step that failed.
TEST_P(LoadFailureTest, FailsWithItsStepText) {
  const auto& c = GetParam();
  const std::string code = fixture(c.fixture);
  auto r = load("ext", code);
  ASSERT_FALSE(r.has_value());
  auto chain = r.error().chain();
  ASSERT_EQ(chain.size(), 2u) << r.error().render();
  EXPECT_EQ(chain[0], "js-extension-module-attach ext code='" + code + "'");
  EXPECT_THAT(chain[1], StartsWith(c.inner_prefix));
}

// The cases stop at different steps of the load: declaring the module, waiting for its body to
// finish, importing the default export and reading its metadata function. An unknown import
// already fails at declaration, as a syntax error does. Each test is named after the file's stem,
// because a test name must not contain the dot of ".js".
INSTANTIATE_TEST_SUITE_P(
    Fixtures, LoadFailureTest,
    ::testing::Values(
        LoadFailureCase{"syntax_error.js", "js-context-catch-not-exception e=js-extension-module-declare-catch SyntaxError: "},
        LoadFailureCase{"top_level_throw.js",
                        "js-context-catch-not-exception e=js-extension-module-declare-await-finish-catch Error: thrown at load"},
        LoadFailureCase{"no_default_export.js",
                        "js-context-catch-not-exception e=js-extension-module-import-default-export\n\nCaused by:\n    "
                        "Error converting from js 'undefined' into type 'object', value=Undefined"},
        LoadFailureCase{"metadata_not_function.js",
                        "js-context-catch-not-exception e=js-extension-default-export-extension-metadata\n\nCaused by:\n    "
                        "Error converting from js 'object' into type 'function'"},
        LoadFailureCase{"imports_unknown.js",
                        "js-context-catch-not-exception e=js-extension-module-declare-catch "}),
    [](const auto& info) { return std::filesystem::path(info.param.fixture).stem().string(); });

TEST_F(JsInstanceTest, ANulCharacterInTheCodeFailsAtDeclaration) {
  // The length is given because the constructor would otherwise stop at the NUL: 17 characters of
  // code and the NUL make 18. Without it the module would be well formed and the test would check
  // nothing.
  auto r = load("ext", std::string("export default {}\0", 18));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().chain()[1],
              StartsWith("js-context-catch-not-exception e=js-extension-module-declare-catch text contains a NUL"));
}

// The extension's own code is good here; only the platform-tools module is broken. Its error
// therefore has one entry more than an extension's: the instance, the module with its code, and
// the failed step.
TEST_F(JsInstanceTest, PlatformToolsFailureCarriesBothContexts) {
  PlatformToolsConfig tools = test_tools();
  tools.platform_tools_code = "export default {;";
  auto r = load("good", fixture("good.js"), nullptr, tools);
  ASSERT_FALSE(r.has_value());
  auto chain = r.error().chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "jsext-new name=good");
  EXPECT_EQ(chain[1], "js-module-attach Simple quenloPlatform code='export default {;'");
  EXPECT_THAT(chain[2], StartsWith("js-context-catch-not-exception e=js-module-declare-catch SyntaxError"));
}

// Takes the second branch of the loader text: with no default export the namespace itself becomes
// the global, so its named export is reachable as a member.
TEST_F(JsInstanceTest, PlatformToolsWithoutDefaultExportPublishesItsNamespace) {
  PlatformToolsConfig tools = test_tools();
  tools.platform_tools_code = "export const answer = 41 + 1;";
  auto r = load("good", fixture("good.js"), nullptr, tools);
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(eval(*r, "quenloPlatform.answer"), "42");
}

TEST_F(JsInstanceTest, ABridgeThatCannotBeInstalledIsReportedAndLoadingGoesOn) {
  PlatformToolsConfig tools = test_tools();
  tools.sleep_bridge_global_symbol = "undefined";  // read-only globals
  tools.console_bridge_global_symbol = "NaN";
  // This module uses neither bridge, so it still loads when both are missing.
  tools.platform_tools_code = "export default {};";
  auto r = load("good", fixture("good.js"), nullptr, tools);
  ASSERT_TRUE(r.has_value()) << r.error().render();
  ASSERT_EQ(bridge_failures_.size(), 2u);
  // The failures are kept in the order they were reported, sleep before console.
  EXPECT_EQ(bridge_failures_[0].first, "platform-tools-utils-init-error");
  EXPECT_THAT(bridge_failures_[0].second, HasSubstr("init-utils-sleep undefined"));
  EXPECT_EQ(bridge_failures_[1].first, "platform-tools-console-init-error");
  EXPECT_THAT(bridge_failures_[1].second, HasSubstr("init-console NaN"));
}

// The load returns only once the module's body has finished, so the flag set after the sleep must
// already be there for the first evaluation.
TEST_F(JsInstanceTest, TopLevelAwaitOfASleepCompletesTheLoad) {
  auto r = load("ext", fixture("top_level_sleep.js"));
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(eval(*r, "loadedAfterSleep"), "true");
}

// Imports the same module twice and then one that was never declared, and joins both findings as
// "same|text". The two real imports must succeed, and a failure there ends the step with its catch
// text. The third is expected to fail, and its message is part of the result.
Task<Result<std::string>> import_twice(Scope* s) {
  JSContext* ctx = s->ctx();
  Result<Value> a = co_await context::import_default_export(*s, "ext");
  if (!a) co_return context::catch_result<std::string>(ctx, std::unexpected(a.error()));
  Result<Value> b = co_await context::import_default_export(*s, "ext");
  if (!b) co_return context::catch_result<std::string>(ctx, std::unexpected(b.error()));
  Result<Value> missing = co_await context::import_default_export(*s, "never-declared");
  std::string missing_text = missing ? "imported?" : context::catch_error(ctx, missing.error())->message();
  // Strict equality of two objects is identity, so "same" means that both imports gave the very
  // same export object, not merely an equal one.
  co_return std::string(JS_IsStrictEqual(ctx, a->get(), b->get()) ? "same" : "different") + "|" + missing_text;
}

TEST_F(JsInstanceTest, ImportingAgainGivesTheSameExportWithoutRunningTheBodyAgain) {
  auto r = load("ext", fixture("counts_loads.js"));
  ASSERT_TRUE(r.has_value()) << r.error().render();
  // The operation is handed to the engine, which supplies the scope; the coroutine gets it as a
  // pointer and uses it only while the operation runs.
  std::move_only_function<Task<Result<std::string>>(Scope&)> op = [](Scope& s) { return import_twice(&s); };
  auto out = block((*r)->run<std::string>(std::move(op)));
  ASSERT_TRUE(out.has_value()) << out.error().render();
  // The rejection was taken by the step already, so the catch step finds nothing pending.
  EXPECT_EQ(*out,
            "same|js-context-catch-not-exception e=js-extension-module-import-await-catch ReferenceError: could not "
            "load module 'never-declared', value=Undefined");
  // The load and the two later imports together ran the module's body once.
  EXPECT_EQ(eval(*r, "loadCount"), "1");
}

// Calls a method of the extension's default export with no argument and gives
// its settled value as JSON text.
Task<Result<std::string>> call_method(Scope* s, std::string method) {
  JSContext* ctx = s->ctx();
  // The name is fixed, so this works only with an engine from load_good, which loads its extension
  // as "good".
  Result<Value> def = co_await context::import_default_export(*s, "good");
  if (!def) co_return context::catch_result<std::string>(ctx, std::unexpected(def.error()));
  // A member that is absent or not a function fails here, before any call; the "missing" case ends
  // at this step.
  Result<Value> fn = runtime::get_function(ctx, def->get(), method, "good");
  if (!fn) co_return context::catch_result<std::string>(ctx, std::unexpected(fn.error()));
  Result<Value> called = runtime::call_function(ctx, fn->get(), method, std::nullopt);
  if (!called) co_return context::catch_result<std::string>(ctx, std::unexpected(called.error()));
  // A method that returns a promise is waited for here, so a rejection surfaces at this step and
  // not at the call above.
  Result<Value> settled = co_await s->await_value(std::move(*called));
  if (!settled) co_return context::catch_result<std::string>(ctx, std::unexpected(settled.error()));
  // Stringifying undefined gives undefined and not a string, so the next line spells that case out
  // instead of converting it.
  Value json(ctx, JS_JSONStringify(ctx, settled->get(), JS_UNDEFINED, JS_UNDEFINED));
  co_return JS_IsUndefined(json.get()) ? std::string("undefined") : *to_utf8(ctx, json.get());
}

struct MethodCase {
  const char* method;
  const char* expected_prefix;
  // An empty text is contained in every string, so it adds no condition.
  const char* also_contains;
};

class MethodCallTest : public JsTest, public ::testing::WithParamInterface<MethodCase> {};

// Value and error message are folded into one text, so a single table can hold methods that
// succeed and methods that fail.
TEST_P(MethodCallTest, GivesTheValueOrTheCatchText) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  std::string method = GetParam().method;
  // The name is captured by value and copied again into the coroutine's parameter, so the running
  // coroutine does not depend on this lambda or on the test's local string.
  std::move_only_function<Task<Result<std::string>>(Scope&)> op = [method](Scope& s) { return call_method(&s, method); };
  auto r = block(engine->run<std::string>(std::move(op)));
  std::string text = r ? *r : r.error().message();
  EXPECT_THAT(text, StartsWith(GetParam().expected_prefix));
  EXPECT_THAT(text, HasSubstr(GetParam().also_contains));
  // The instance stays usable and nothing is left pending.
  EXPECT_EQ(eval(engine, "1 + 1"), "2");
}

// A thrown Error is reported with its message and stack. A rejection with a plain string is no
// exception object, so it takes the "not-exception" text and shows the value itself.
INSTANTIATE_TEST_SUITE_P(
    Methods, MethodCallTest,
    ::testing::Values(
        MethodCase{"slowAnswer", "{\"answer\":42}", ""},
        MethodCase{"returnsUndefined", "undefined", ""},
        MethodCase{"throwsError", "js-context-catch js-exception=JsException(message='method failed', stack='    at throwsError",
                   "') error=js-call-function throwsError\n\nCaused by:\n    Exception generated by QuickJS"},
        MethodCase{"rejectsWithString", "js-context-catch-not-exception e=Exception generated by QuickJS",
                   ", value=String(\"plain reason\")"},
        MethodCase{"missing", "js-context-catch-not-exception e=js-get good.missing\n\nCaused by:\n    Error converting from js 'undefined' into type 'function'",
                   ", value=Undefined"}),
    [](const auto& info) { return std::string(info.param.method); });

// The second number is the stack limit. 16777216 is 16 * 1024 * 1024 and is kept as given; one
// byte more already turns into kUnlimitedStack.
TEST_F(JsInstanceTest, StackLimitsUpToSixteenMiBApplyAndLargerOnesMeanTheThreadsCapacity) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  block(runtime::apply_runtime_config(*engine, {33554432, 16777216, 1048576}));
  EXPECT_EQ(engine->limits().max_stack_size, 16777216u);
  block(runtime::apply_runtime_config(*engine, {33554432, 16777217, 1048576}));
  EXPECT_EQ(engine->limits().max_stack_size, runtime::kUnlimitedStack);
}

TEST_F(JsInstanceTest, EndlessRecursionIsAnErrorWithAnyStackLimit) {
  // The first value is the default limit of 256 KiB, the second is just above 16 MiB and so
  // selects the unlimited setting. Both must end in a script error that leaves the engine usable,
  // not in a crash of the thread.
  for (uint64_t stack : {uint64_t{262144}, uint64_t{16777217}}) {
    auto engine = load_good();
    ASSERT_TRUE(engine);
    block(runtime::apply_runtime_config(*engine, {33554432, stack, 1048576}));
    auto r = eval(engine, "function f() { return f(); } f()");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("Maximum call stack size exceeded")) << stack;
    EXPECT_EQ(eval(engine, "1 + 1"), "2");
  }
}

TEST_F(JsInstanceTest, TheInterruptFlagEndsAnEndlessLoopFromAnotherThread) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  // Spawned with a future and not through block, which would hold this thread until the endless
  // loop ended and never reach interrupt().
  auto running = boost::asio::co_spawn(rt_.rt().io(), eval_task(engine, "while (true) {}"), boost::asio::use_future);
  engine->interrupt();
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("interrupted"));
  // The flag is cleared before the engine is used again.
  engine->clear_interrupt();
  EXPECT_EQ(eval(engine, "1 + 1"), "2");
}

// No script code is running during this wait, so the interruption has to be noticed by the wait
// itself. That is why the message differs from the one for a running loop.
TEST_F(JsInstanceTest, TheInterruptFlagEndsAWaitForAPromiseThatNeverSettles) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  auto waiting =
      boost::asio::co_spawn(rt_.rt().io(), eval_task(engine, "await new Promise(() => {})"), boost::asio::use_future);
  engine->interrupt();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("js-interrupted"));
}

TEST_F(JsInstanceTest, DroppingAnInstanceWithPendingTimersLeavesNothingBehind) {
  auto engine = load_good();
  ASSERT_TRUE(engine);
  // The sleeps are not awaited, and the trailing 1 is the result, so the evaluation returns at
  // once and leaves both timers pending.
  EXPECT_EQ(eval(engine, "sleep(100000); sleep(50000).then(() => console.log('late')); 1"), "1");
  engine.reset();  // waits until the engine is freed; LeakSanitizer checks the rest
}

}  // namespace
}  // namespace quenlo::corvane::js::test
