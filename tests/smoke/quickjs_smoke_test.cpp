// The engine builds from the fetched sources and runs an ES module with an async function.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <quickjs.h>
}

namespace {

TEST(QuickJs, EvaluatesModuleWithAsyncFunction) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  const char* src =
      "async function twice(x) { await null; return x * 2; }\n"
      "globalThis.result = await twice(21);\n";
  JSValue v = JS_Eval(ctx, src, std::strlen(src), "<smoke>", JS_EVAL_TYPE_MODULE);
  ASSERT_FALSE(JS_IsException(v));
  // A module evaluates to a promise; run jobs until it settles.
  JSContext* job_ctx = nullptr;
  while (JS_ExecutePendingJob(rt, &job_ctx) > 0) {
  }
  ASSERT_EQ(JS_PromiseState(ctx, v), JS_PROMISE_FULFILLED);
  JS_FreeValue(ctx, v);
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue result = JS_GetPropertyStr(ctx, global, "result");
  int32_t n = 0;
  ASSERT_EQ(JS_ToInt32(ctx, &n, result), 0);
  EXPECT_EQ(n, 42);
  JS_FreeValue(ctx, result);
  JS_FreeValue(ctx, global);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

}  // namespace
