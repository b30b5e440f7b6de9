/*
 * Pins how an error's chain of messages is built, printed, searched and passed on, and what
 * happens to a failure that is left unread. Small functions that fail on odd numbers feed both the
 * plain TRY macros and the CO_TRY ones, the coroutines being run to their end by run_task. The
 * tests of unread failures compare the reported place with kHalfFailsAt, so the line layout around
 * half is part of the test. The place and the abort are checked only with QUENLO_CHECKED_ERRORS;
 * otherwise those two tests skip themselves.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "runtime/task.hpp"

namespace quenlo {
namespace {

struct MissingThing {
  std::string name;
};

// Builds the chain from the inside out: the last string becomes the root message and each earlier
// one wraps it. With {"a", "b", "c"} the loop starts at i = 2 and its body sees 1, then 0, so "a"
// ends up outermost. The vector needs at least one string, since back() is read first.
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
  // The cases fix the three layouts: a lone message has no cause section, a single cause is
  // indented without a number, and two or more are numbered from 0. Further lines of a message
  // with line breaks are indented to stand under its first line, deeper where there is a number.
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
  // Eleven causes under "top" are numbered 0 to 10. The number is right-aligned in five columns,
  // so "10" takes one space less than "9" and the colons stay in line.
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
  // The hook is cleared before rendering, yet the stack section still appears: the stack was taken
  // while the error was being built. The plain error made below, with no hook set, has no such
  // section.
  set_stack_capture(nullptr);
  EXPECT_EQ(e.render(), "outer\n\nCaused by:\n    inner\n\nStack backtrace:\n   0: frame");
  EXPECT_EQ(Error::msg("plain").render(), "plain");
}

TEST(ErrorChain, TypedLayerFoundAnywhere) {
  Error inner = Error::typed("missing var", MissingThing{"API_KEY"}).context("job-run").context("outer");
  ASSERT_NE(inner.find<MissingThing>(), nullptr);
  EXPECT_EQ(inner.find<MissingThing>()->name, "API_KEY");
  // Here the typed layer sits in the middle, with a context above and a plain message below,
  // whereas the first error had it at the root. Together they show that find walks the chain
  // instead of looking at one end.
  Error outer = Error::msg("x").context_typed("typed-outer", MissingThing{"B"}).context("top");
  EXPECT_EQ(outer.find<MissingThing>()->name, "B");
  EXPECT_EQ(Error::msg("none").find<MissingThing>(), nullptr);
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"top", "typed-outer", "x"}));
}

// Names the line of the fail call in half, two lines below this one. The constant, the signature
// and that call must stay on consecutive lines, or the tests that compare places will look for the
// wrong line.
constexpr unsigned kHalfFailsAt = __LINE__ + 2;
Result<int> half(int v) {
  if (v % 2) return fail("odd " + std::to_string(v));
  return v / 2;
}
// Both calls can fail: 8 gives 4, then 2, while 6 gives 3 and the outer call fails with "odd 3".
Result<int> quarter(int v) { return TRY(half(TRY(half(v)))); }
Result<int> quarter_ctx(int v) { return TRY_CTX(half(TRY(half(v))), "quarter"); }
Result<void> check(int v) {
  // The value is thrown away and only the failure matters: 2 succeeds, 3 leaves with "odd 3".
  TRY(half(v));
  return {};
}

TEST(ErrorTry, PropagatesAndUnwraps) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd 3");
  EXPECT_EQ(quarter_ctx(6).error().render(), "quarter\n\nCaused by:\n    odd 3");
  EXPECT_TRUE(check(2).has_value());
  EXPECT_EQ(check(3).error().message(), "odd 3");
}

// The parameter is a const reference used twice, so the macros have to copy the string out of it;
// a move on the first use would spoil the second.
Result<std::string> take_twice(const Result<std::string>& named) {
  std::string first = TRY(named);
  std::string second = TRY_CTX(named, "second");
  return first + second;
}

TEST(ErrorTry, ANamedResultIsCopiedFromAndKeepsItsValueAndError) {
  const std::string text(64, 'x');  // longer than any small-string buffer
  Result<std::string> named = text;
  EXPECT_EQ(take_twice(named).value(), text + text);
  // A string on the heap is normally left empty by a move, so an accidental move out of named
  // would show here.
  EXPECT_EQ(named.value(), text);

  Result<std::string> failed = fail("inner");
  // The first TRY already leaves the function, so the "second" context of the later TRY_CTX is not
  // in the chain.
  EXPECT_EQ(take_twice(failed).error().chain(), std::vector<std::string>{"inner"});
  EXPECT_EQ(failed.error().chain(), std::vector<std::string>{"inner"});
}

// A unique_ptr cannot be copied, so unbox_handed_over compiles only if TRY moves the value out of
// a result given as an rvalue.
Result<std::unique_ptr<int>> boxed(int v) { return std::make_unique<int>(v); }
Result<int> unbox_handed_over() {
  Result<std::unique_ptr<int>> r = boxed(7);
  std::unique_ptr<int> p = TRY(std::move(r));  // handed over: moved from
  return *p;
}

TEST(ErrorTry, AResultHandedOverIsMovedFrom) { EXPECT_EQ(unbox_handed_over().value(), 7); }

Result<int> with_two_contexts(int v) {
  return TRY_CTX(half(v), "inner-step", std::string("outer-step ") + std::to_string(v));
}

TEST(ErrorTry, ContextsAreAddedInnermostFirst) {
  EXPECT_EQ(with_two_contexts(4).value(), 2);
  EXPECT_EQ(with_two_contexts(5).error().chain(),
            (std::vector<std::string>{"outer-step 5", "inner-step", "odd 5"}));
}

// The coroutine forms, run on the real coroutine type.
runtime::Task<Result<int>> co_half(int v) { co_return half(v); }
runtime::Task<Result<void>> co_check(int v) { co_return check(v); }

// Each step fails on an odd input of its own.
runtime::Task<Result<std::string>> co_forms(std::array<int, 5> in) {
  CO_TRY(int a, co_await co_half(in[0]));
  CO_TRY_CTX(int b, co_await co_half(in[1]), "second-half");
  CO_TRY_VOID(co_await co_check(in[2]));
  CO_TRY_VOID_CTX(co_await co_check(in[3]), "check", "outer");
  // With in[4] = 4, c is 2 and d is 1; with in[4] = 2, c is 1 and the second macro leaves with
  // "odd 1". Both expansions share a line and a scope, so whatever names they declare must not
  // clash.
  CO_TRY(int c, half(in[4])); CO_TRY(int d, half(c));  // two on one line
  co_return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(d);
}

// The coroutine frame holds only the reference, so the caller's result has to outlive the task.
// The test meets this by running the task to its end while its local is still alive.
runtime::Task<Result<std::string>> co_named(const Result<std::string>& named) {
  CO_TRY(std::string first, named);
  CO_TRY_CTX(std::string second, named, "second");
  co_return first + second;
}

template <class T>
T run_task(runtime::Task<T> task) {
  // run() returns once the context has no work left, so the future is ready by the time get() is
  // called on the same thread. Calling get() first would block for good, as nothing else drives
  // this context.
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ErrorCoTry, EachFormGivesTheValueOrLeavesWithTheError) {
  struct Case {
    std::string name;
    std::array<int, 5> input;
    std::vector<std::string> chain;  // empty: success
  };
  const Case cases[] = {
      {"all succeed", {2, 4, 6, 8, 4}, {}},
      {"passed on unchanged", {3, 4, 6, 8, 4}, {"odd 3"}},
      {"one context", {2, 5, 6, 8, 4}, {"second-half", "odd 5"}},
      {"void form passed on unchanged", {2, 4, 7, 8, 4}, {"odd 7"}},
      {"void form, two contexts", {2, 4, 6, 9, 4}, {"outer", "check", "odd 9"}},
      {"second of one line", {2, 4, 6, 8, 2}, {"odd 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = run_task(co_forms(c.input));
    if (c.chain.empty()) {
      // The input 2, 4, 6, 8, 4 gives a = 1 and b = 2, and the last 4 is halved twice to d = 1.
      EXPECT_EQ(r.value(), "1 2 1");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().chain(), c.chain);
    }
  }
}

TEST(ErrorCoTry, ANamedResultIsCopiedFrom) {
  const Result<std::string> named = std::string(64, 'y');
  EXPECT_EQ(run_task(co_named(named)).value(), std::string(128, 'y'));
  EXPECT_EQ(named.value(), std::string(64, 'y'));
}


// What a dropped failure or a failed MUST prints: the place, then the error's text.
std::string dying_words(std::string_view what, unsigned line, std::string_view function, std::string_view text) {
  // The result is a regular expression for EXPECT_DEATH, so what, function and text go in
  // unescaped and must hold no special characters. The [^\n]* parts accept any directory prefix
  // and any decoration of the function name, but keep the match of the place on one line.
  return fmt::format("{} [^\n]*tests/error/error_test\\.cpp:{} in [^\n]*{}[^\n]*:\n{}\n", what, line, function, text);
}
constexpr std::string_view kDropped = "a failed result was dropped unread; it was made at";

TEST(ErrorChecked, TheFailurePlaceIsTheFailCall) {
#if defined(QUENLO_CHECKED_ERRORS)
  const Error e = half(3).error();
  EXPECT_EQ(e.where().line(), kHalfFailsAt);
  EXPECT_NE(std::string_view(e.where().function_name()).find("half"), std::string_view::npos);
#else
  GTEST_SKIP() << "the place is kept by the test build only";
#endif
}

Result<int> half_of_half(int v) { return TRY_CTX(half(TRY(half(v))), "second-half"); }

// Looked at, read, or let go on purpose: none of these aborts.
Result<int> inspected_and_handled(int v) {
  Result<int> r = half(v);
  if (!r && r.error().find<MissingThing>() == nullptr) return 0;
  return r;
}

TEST(ErrorChecked, AFailureLookedAtOrLetGoDoesNotAbort) {
  EXPECT_EQ(half_of_half(6).error().chain(), (std::vector<std::string>{"second-half", "odd 3"}));
  EXPECT_EQ(inspected_and_handled(3).value(), 0);
  {
    Result<int> r = half(3);
    Error taken = std::move(r).error();  // r moved from: nothing left to read there
    EXPECT_EQ(taken.message(), "odd 3");
  }
  {
    Result<int> r = half(3);
    Result<int> copy = r;  // read r; the copy is read below
    EXPECT_EQ(copy.error().message(), "odd 3");
  }
  EXPECT_EQ(half(3).value_or(-1), -1);
  ignore_error(half(3), "the test lets it go");
  ignore_error(Error::msg("built only"), "the test lets it go");
  ignore_error(half(2), "a success passes through");
  { Result<int> unread_success = half(2); }
}

// The coroutine shape GCC 12 does not warn about, read in the caller.
runtime::Task<void> awaits_and_ignores(int v) { ignore_error(co_await co_half(v), "the test lets it go"); }
runtime::Task<int> awaits_and_must(int v) { co_return MUST(co_await co_half(v)); }

TEST(ErrorChecked, MustGivesTheValueOfACallThatCannotFail) {
  EXPECT_EQ(MUST(half(4)), 2);
  const Result<int> named = half(8);
  EXPECT_EQ(MUST(named), 4);
  MUST(check(2));
  EXPECT_EQ(run_task(awaits_and_must(4)), 2);
  run_task(awaits_and_ignores(3));
}

runtime::Task<void> drops_awaited(int v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-result"
  co_await co_half(v);  // GCC 12 lets this compile without a word
#pragma GCC diagnostic pop
}

// The error of half holds no MissingThing, so the lookup gives null and the failure travels on
// through TRY_CTX. Having been inspected here does not settle it for the caller: dropping the
// returned result still aborts.
Result<int> inspected_then_passed_on(int v) {
  Result<int> r = half(v);
  if (!r && r.error().find<MissingThing>()) return 0;
  return TRY_CTX(std::move(r), "passed-on");
}

TEST(ErrorCheckedDeathTest, AFailureDroppedUnreadAbortsWithItsPlaceAndChain) {
#if defined(QUENLO_CHECKED_ERRORS)
  // In this style gtest runs the test binary afresh for each death statement, so the code above
  // that statement runs again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void()> drop;
    unsigned made_at;  // the line the error was made, or the MUST's
    std::string function;
    std::string text;
    std::string_view what = kDropped;
  };
  // Cases that use __LINE__ must keep it on the same line as the call that makes the error. Their
  // place names TestBody because the lambdas are written inside the test, while the others report
  // the fail call in half.
  const Case cases[] = {
      {"a result destroyed unread", [] { Result<int> r = half_of_half(6); }, kHalfFailsAt, "half",
       "second-half\n\nCaused by:\n    odd 3"},
      {"an awaited result", [] { run_task(drops_awaited(5)); }, kHalfFailsAt, "half", "odd 5"},
      {"a result assigned over",
       [] {
         // The assignment is what aborts: it would wipe out the unread "odd 7", and the new value
         // is a success that needs no reading.
         Result<int> r = half(7);
         r = half(2);
       },
       kHalfFailsAt, "half", "odd 7"},
      {"an error built and dropped", [] { Error e = Error::msg("built only"); }, __LINE__, "TestBody", "built only"},
      {"a copy left unread",
       [] {
         // The read of r comes after the copy was made and does not count for the copy, which
         // keeps a check of its own and aborts at the end of the scope.
         Result<int> r = half(9);
         Result<int> copy = r;
         EXPECT_EQ(r.error().message(), "odd 9");
       },
       kHalfFailsAt, "half", "odd 9"},
      {"read, passed on and dropped by the caller", [] { Result<int> r = inspected_then_passed_on(11); },
       kHalfFailsAt, "half", "passed-on\n\nCaused by:\n    odd 11"},
      {"a call that cannot fail failing", [] { MUST(half(13)); }, __LINE__, "TestBody", "odd 13",
       "a call that cannot fail failed at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.drop(), dying_words(c.what, c.made_at, c.function, c.text));
  }
#else
  GTEST_SKIP() << "only the test build checks that errors are read";
#endif
}
}  // namespace
}  // namespace quenlo
