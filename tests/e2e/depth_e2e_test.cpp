// Arguments nested deeper than the text reader takes, through the real
// binary's socket: refused with the reader's message, and the program
// answers the next request.
#include <gtest/gtest.h>

#include <string>

#include "e2e/private_home.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;
using test_support::ChildProcess;
using test_support::IpcClient;

// A request line whose argument `key` is `depth` arrays one inside another.
// Written by hand: the client's own JSON writer recurses.
std::string nested_request(int id, std::string_view cmd, std::string_view key, std::size_t depth) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":")";
  line.append(cmd).append(R"(","args":{")").append(key).append("\":");
  line.append(depth, '[').append(depth, ']').append("}}");
  return line;
}

TEST(DepthE2e, ArgumentsNestedBeyondTheLimitAreRefusedAndTheProgramAnswersOn) {
  PrivateHome home;
  Running program(home);
  ASSERT_TRUE(program.client);
  IpcClient& client = *program.client;
  ChildProcess& process = *program.process;

  const std::string too_deep = "invalid request: recursion limit exceeded";
  const std::string track = "analytics_track_event";
  const std::string set_bool = "feature_usersettings_set_hardware_acceleration_enabled";
  struct Case {
    std::string cmd, key;
    std::size_t depth;
    std::string answer;  // the failure text
  };
  const Case cases[] = {
      // The deepest a reader takes: the argument is read, and its type is wrong.
      {track, "event", 127,
       "invalid args `event` for command `analytics_track_event`: invalid type: sequence, expected a string"},
      {set_bool, "enabled", 127,
       "invalid args `enabled` for command `" + set_bool + "`: invalid type: sequence, expected a boolean"},
      {track, "event", 128, too_deep},
      {set_bool, "enabled", 128, too_deep},
      {track, "event", 129, too_deep},
      {track, "event", 100000, too_deep},
      {set_bool, "enabled", 100000, too_deep},
  };
  int id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " nested " + std::to_string(c.depth));
    auto answer = client.send_raw(nested_request(++id, c.cmd, c.key, c.depth));
    ASSERT_TRUE(answer) << answer.error().render() << process.stderr_text();
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_EQ((*answer)["err"], json(c.answer)) << answer->dump();

    auto next = client.call(track, {{"event", "{}"}});
    ASSERT_TRUE(next) << next.error().render() << process.stderr_text();
    EXPECT_TRUE(next->ok) << next->text;
  }
  EXPECT_TRUE(process.running());
}

}  // namespace
}  // namespace quenlo::e2e
