// The software-update commands through the command table, as the web UI
// calls them: fixed answers, and the argument checks of the IPC layer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/answers.hpp"
#include "commands/commands.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/generated_context.hpp"
#include "runtime/runtime.hpp"
#include "shell/context/context.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::features::software_update {
namespace {

using commands::test::Answer;
using commands::test::Answers;
using nlohmann::json;

// Each test sends commands by name through the real command table, so argument parsing and the
// text of the answer are covered along with the command bodies. app keeps to the runtime declared
// before it.
class SoftwareUpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::Runtime::set_current(&rt);
    // The version comes from the application context the shell was handed.
    app.set_context(std::make_shared<const shell::context::ApplicationContext>(
        lib::generated_context::build_application_context(lib::embedded_assets())));
  }
  void TearDown() override { runtime::Runtime::set_current(nullptr); }

  // Runs one command to its answer. The arguments default to an empty object, for commands that
  // take none.
  Answer call(std::string name, json args = json::object()) {
    Answers answers;
    shell::Invoke invoke{std::move(name), shell::InvokeBody::from_json(std::move(args)), "main", answers.route()};
    EXPECT_TRUE(quenlo::commands::invoke_handler(*table, app, std::move(invoke)));
    // If no answer comes, the stand-by Answer has ok false and a text no test expects, so the
    // caller's checks fail instead of reading an empty optional.
    return answers.wait().value_or(Answer{false, "no answer", ""});
  }

  runtime::Runtime rt{2};
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  std::shared_ptr<const quenlo::commands::CommandTable> table = quenlo::commands::build_command_table();
};

// Kept as text, not parsed JSON, so that a change in key order fails the comparison. The version
// is joined in from the build's macro.
const std::string kState = std::string(R"({"isUpdaterAvailable":false,"currentVersion":")") + QUENLO_TEST_VERSION +
                           R"(","automaticChecksEnabled":true,"checkIntervalSeconds":86400,"lastCheckedAtMillis":null})";

TEST_F(SoftwareUpdateCommands, StateIsFixedInKeyOrderAndSettersChangeNothing) {
  const Answer before = call("feature_software_update_get_state");
  ASSERT_TRUE(before.ok) << before.text;
  EXPECT_EQ(before.text, kState);

  // The values differ from the fixed state, false against true and 3600 against 86400, so a setter
  // that stored anything would show in the next state.
  EXPECT_EQ(call("feature_software_update_set_automatic_checks_enabled", {{"enabled", false}}).text, "null");
  EXPECT_EQ(call("feature_software_update_set_check_interval_seconds", {{"seconds", 3600}}).text, "null");
  EXPECT_EQ(call("feature_software_update_get_state").text, kState);

  EXPECT_EQ(call("feature_software_update_check_now").text, R"({"update":null})");
  EXPECT_EQ(call("feature_software_update_install_pending_update").text, "null");
}

TEST_F(SoftwareUpdateCommands, IntervalTakesTheWholeUnsignedRangeAndNothingElse) {
  // The two ends of the range: 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned
  // value. It must not pass through a signed or floating type on the way.
  for (const json& seconds : {json(0), json(18446744073709551615ULL)}) {
    const Answer answer = call("feature_software_update_set_check_interval_seconds", {{"seconds", seconds}});
    EXPECT_TRUE(answer.ok) << seconds << " " << answer.text;
    EXPECT_EQ(answer.text, "null");
  }
  // A negative number, a numeric string, a fraction and null: none is converted to an integer. The
  // error has to name the argument, which shows that parsing refused it.
  for (const json& seconds : {json(-1), json("1"), json(1.5), json(nullptr)}) {
    const Answer answer = call("feature_software_update_set_check_interval_seconds", {{"seconds", seconds}});
    EXPECT_FALSE(answer.ok) << seconds;
    EXPECT_NE(answer.error().find("invalid args `seconds`"), std::string::npos) << answer.text;
  }
  // The flag is as strict: a string is no boolean.
  EXPECT_FALSE(call("feature_software_update_set_automatic_checks_enabled", {{"enabled", "yes"}}).ok);
}

}  // namespace
}  // namespace quenlo::features::software_update
