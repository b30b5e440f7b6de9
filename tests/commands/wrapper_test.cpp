// The command wrapper: how a row reads a call's parameters, runs the body
// and answers, including the exact rejection texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "commands/answers.hpp"
#include "commands/commands.hpp"
#include "commands/wrapper/wrapper.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::commands {
namespace {

using nlohmann::json;
using test::Answer;
using test::Answers;

struct Store {
  std::string name;
};

// Described with label before count, which is not alphabetical. That lets the tests tell the
// declared order from the sorted one.
struct Pair {
  std::string label;
  std::int64_t count = 0;
};
inline auto describe(codec::of<Pair>) {
  return codec::record("Pair", codec::field("label", &Pair::label), codec::field("count", &Pair::count));
}

// Takes one parameter of each kind a row can supply and sends them back. The row lists its sources
// in this same order. Text, count and store are taken by value because a coroutine keeps its value
// parameters in its frame, while a reference depends on its target living on.
runtime::Task<Result<nlohmann::ordered_json>> echo(std::string text, std::optional<std::int64_t> count,
                                                   std::shared_ptr<Store> store, shell::App& app, std::string window) {
  // Both branches of the count expression are spelled as ordered_json, as a number and nullptr
  // have no common type. The same_app member compares pointers: the app handed in must hold the
  // very store that was injected.
  co_return nlohmann::ordered_json{{"text", text},
                                   {"count", count ? nlohmann::ordered_json(*count) : nlohmann::ordered_json(nullptr)},
                                   {"store", store->name},
                                   {"same_app", app.state().try_get<Store>() == store},
                                   {"window", window}};
}

runtime::Task<Result<std::string>> state_first(std::shared_ptr<Store> store, std::string text) {
  co_return store->name + text;
}

runtime::Task<Result<void>> nothing(std::string) { co_return Result<void>{}; }

runtime::Task<Result<Pair>> pair() { co_return Pair{"p", 7}; }
runtime::Task<Result<Sorted<Pair>>> sorted_pair() { co_return Sorted<Pair>{Pair{"p", 7}}; }
runtime::Task<Result<std::vector<Pair>>> pairs() { co_return std::vector<Pair>{{"a", 1}, {"b", 2}}; }
runtime::Task<Result<nlohmann::ordered_json>> inserted() {
  nlohmann::ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = {{"y", true}, {"x", false}};
  co_return v;
}
// As a 32-bit float this is written 33.333332. Widened to double on the way it would show more
// digits.
runtime::Task<Result<float>> third() { co_return 100.0f / 3.0f; }

runtime::Task<Result<std::int64_t>> failing(std::string path) {
  co_return std::unexpected(Error::msg("No space left on device (os error 28)").context("step-write path=" + path));
}

runtime::Task<Result<std::int64_t>> throwing(std::string text) {
  if (!text.empty()) throw std::runtime_error("boom " + text);
  co_return 1;
}

// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would leave the call itself instead of the running task.
runtime::Task<Result<bool>> throwing_bare() {
  throw std::logic_error("bare boom");
  co_return true;
}

class WrapperTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  // Each row gives one source per body parameter, in the body's order. The names in arg and state
  // are the ones the rejection texts quote.
  const CommandTable table{
      {"t_echo", command(&echo, arg("text"), arg("count"), state("store"), app_handle(), window_label())},
      {"t_state_first", command(&state_first, state("store"), arg("text"))},
      {"t_nothing", command(&nothing, arg("id"))},
      {"t_pair", command(&pair)},
      {"t_sorted_pair", command(&sorted_pair)},
      {"t_pairs", command(&pairs)},
      {"t_inserted", command(&inserted)},
      {"t_third", command(&third)},
      {"t_failing", command(&failing, arg("path"))},
      {"t_throwing", command(&throwing, arg("text"))},
      {"t_throwing_bare", command(&throwing_bare)},
      {"t_not_built", not_built()},
  };

  void SetUp() override { runtime::Runtime::set_current(&rt); }
  void TearDown() override { runtime::Runtime::set_current(nullptr); }

  // The reply points at the local answers, so the function waits before returning. The name is
  // copied into the Invoke, not moved, because the failure message still needs it. If no answer
  // comes, the test is marked failed and an empty Answer is returned.
  Answer call(std::string name, shell::InvokeBody body, std::string window = "main") {
    Answers answers;
    EXPECT_TRUE(invoke_handler(table, app, shell::Invoke{name, std::move(body), std::move(window), answers.route()}));
    auto answer = answers.wait();
    EXPECT_TRUE(answer) << name << " was not answered";
    return answer.value_or(Answer{});
  }
  Answer call(std::string name, json args = json::object()) {
    return call(std::move(name), shell::InvokeBody::from_json(std::move(args)));
  }
  Answer call_bytes(std::string name) {
    return call(std::move(name), shell::InvokeBody::from_bytes({1, 2, 3}));
  }
};

TEST_F(WrapperTest, ReadsEachParameterByItsKind) {
  app.manage(std::make_shared<Store>(Store{"s1"}));
  struct Case {
    json args;
    json count;
  };
  const Case cases[] = {
      {{{"text", "a"}, {"count", 3}}, 3},
      {{{"text", "a"}}, nullptr},                         // optional, absent
      {{{"text", "a"}, {"count", nullptr}}, nullptr},     // optional, null
      {{{"text", "a"}, {"extra", 1}, {"Count", 5}}, nullptr},  // other keys are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The window is "popover" and not the default "main", so the echoed label must come from this
    // call.
    Answer a = call("t_echo", shell::InvokeBody::from_json(c.args), "popover");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, (json{{"text", "a"}, {"count", c.count}, {"store", "s1"}, {"same_app", true}, {"window", "popover"}}));
  }
}

TEST_F(WrapperTest, RejectsArgumentsWithTheFixedTexts) {
  app.manage(std::make_shared<Store>(Store{"s1"}));
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  // The rows tell a missing key from a key of the wrong type: an absent text is "missing required
  // key", while a null text is present and fails as a type error.
  const Case cases[] = {
      {"t_echo", json::object(),
       "invalid args `text` for command `t_echo`: command t_echo missing required key text"},
      // Keys are read in lower camel case only.
      {"t_nothing", {{"ID", "x"}, {"i_d", "x"}},
       "invalid args `id` for command `t_nothing`: command t_nothing missing required key id"},
      {"t_echo", {{"text", 1}}, "invalid args `text` for command `t_echo`: invalid type: integer `1`, expected a string"},
      {"t_echo", {{"text", nullptr}}, "invalid args `text` for command `t_echo`: invalid type: null, expected a string"},
      {"t_echo", {{"text", "a"}, {"count", "3"}},
       "invalid args `count` for command `t_echo`: invalid type: string \"3\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Answer a = call(c.name, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json(c.text));
  }
}

// A shell may hand over a value of any depth; an argument is read only as
// deep as the text reader reads.
TEST_F(WrapperTest, ArgumentsNestedBeyondTheLimitAreRefused) {
  // The depth counts the brackets of the argument itself. At 127 the reader still gets as far as
  // the type mismatch; at 128 the limit answers first.
  const std::pair<std::size_t, std::string> cases[] = {
      {127, "invalid type: sequence, expected a string"},
      {128, "recursion limit exceeded"},
      {100000, "recursion limit exceeded"},
  };
  for (const auto& [depth, cause] : cases) {
    // Parsed, not built: nlohmann copies and compares recursively.
    json args = json::parse(R"({"text":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    // The arguments are moved all the way, since a copy of 100000 levels would recurse just as
    // deep.
    Answer a = call("t_echo", shell::InvokeBody::from_json(std::move(args)));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json("invalid args `text` for command `t_echo`: " + cause)) << depth;
  }
}

// A byte body has no keys, so reading id fails. A command without parameters never looks at the
// body and runs as usual.
TEST_F(WrapperTest, ByteBodiesFailEveryJsonArgumentButNotABareCommand) {
  EXPECT_EQ(call_bytes("t_nothing").value,
            json("invalid args `id` for command `t_nothing`: command t_nothing expected a value for key id but the "
                 "IPC call used a bytes payload"));
  Answer bare = call_bytes("t_pair");
  EXPECT_TRUE(bare.ok);
  EXPECT_EQ(bare.value, (json{{"label", "p"}, {"count", 7}}));
}

// Parameters are read from left to right and the first failure is the answer. The store is
// registered only near the end, so the earlier calls run without it.
TEST_F(WrapperTest, MissingStateIsRejectedAtTheFirstFailingParameter) {
  const std::string missing_store =
      "state not managed for field `store` on command `t_state_first`. You must register the state with "
      "`App::manage()` before using this command";
  // The state comes first in this row, so its failure wins over the missing text.
  EXPECT_EQ(call("t_state_first").value, json(missing_store));
  // Here the argument comes first.
  EXPECT_EQ(call("t_echo").error(),
            "invalid args `text` for command `t_echo`: command t_echo missing required key text");
  EXPECT_TRUE(call("t_echo", {{"text", "a"}}).error().starts_with("state not managed for field `store` on command `t_echo`"));

  app.manage(std::make_shared<Store>(Store{"s"}));
  Answer a = call("t_state_first", {{"text", "x"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, json("sx"));
}

// A void result is answered as null. A failure is answered as one string, with the outer context
// first and its cause below.
TEST_F(WrapperTest, AnswersValuesAsJsonAndFailuresAsTheirText) {
  Answer none = call("t_nothing", {{"id", "x"}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, nullptr);

  Answer failed = call("t_failing", {{"path", "/p"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, json("step-write path=/p\n\nCaused by:\n    No space left on device (os error 28)"));

  EXPECT_EQ(call("t_not_built", {{"anything", 1}}).value, json("command-not-built t_not_built"));
}

// The body's type decides the order of the members; numbers follow the
// codec's writer (32-bit floats in their shortest form).
TEST_F(WrapperTest, AnswersKeepTheOrderTheirTypeGives) {
  struct Case {
    const char* command;
    const char* text;
  };
  // The texts are compared instead of the parsed values, because nlohmann::json sorts object keys
  // and would hide the order. For the pair, label stays before count, while Sorted puts count
  // first.
  const Case cases[] = {
      {"t_pair", R"({"label":"p","count":7})"},
      {"t_sorted_pair", R"({"count":7,"label":"p"})"},
      {"t_pairs", R"([{"label":"a","count":1},{"label":"b","count":2}])"},
      {"t_inserted", R"({"zeta":1,"alpha":{"y":true,"x":false}})"},
      {"t_third", "33.333332"},
      {"t_nothing", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // All rows get the same id argument. Only t_nothing reads it; the others ignore the extra key.
    Answer a = call(c.command, {{"id", "x"}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST_F(WrapperTest, ABodyThatThrowsIsReportedAndRejectedAndOthersGoOn) {
  std::vector<runtime::PanicInfo> panics;
  std::mutex mutex;
  // The hook may run on a runtime thread, hence the mutex. It refers to locals of this test and is
  // set for the whole process, so it has to be removed before they go out of scope.
  runtime::set_panic_hook([&](const runtime::PanicInfo& info) {
    std::lock_guard lock(mutex);
    panics.push_back(info);
  });
  Answer thrown = call("t_throwing", {{"text", "x"}});
  Answer bare = call("t_throwing_bare");
  // The same command that has just thrown now runs to its end, which shows that the failure did
  // not disable the row or the runtime.
  Answer fine = call("t_throwing", {{"text", ""}});
  runtime::set_panic_hook(nullptr);

  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.value, json("command-panicked t_throwing"));
  EXPECT_EQ(bare.value, json("command-panicked t_throwing_bare"));
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.value, 1);
  std::lock_guard lock(mutex);
  // The calls were made one after another, each waiting for its answer, so the reports stand in
  // call order. The successful third call adds none.
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].message, "boom x");
  EXPECT_EQ(panics[1].message, "bare boom");
}

}  // namespace
}  // namespace quenlo::commands
