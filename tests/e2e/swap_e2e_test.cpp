// A file handed over and waiting behind a busy job, then replaced by a link
// to a file outside its folder, through the real program: its job fails with
// the input error before any process reads what the link leads to, nothing
// is written beside it and the outside file stays as it was; a file waiting
// with it that nobody touched is compressed. The same whether the files came
// from a watched folder, the automation API or the window's command.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/holding_extension.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::names_in;

// The program over the holding video extension, one video job at a time,
// with a folder of the user's and a file outside it.
struct Queue {
  MainRoad road;
  fs::path gate = road.home.tmp.path() / "gate";
  fs::path folder = road.home.tmp.path() / "folder";
  fs::path outside = road.home.tmp.path() / "outside";
  fs::path private_clip = outside / "private.mp4";

  void start() {
    const fs::path fixtures = road.home.tmp.path() / "fixtures";
    ASSERT_TRUE(write_holding_fixtures(fixtures, gate)) << "the main-road video extension changed";
    road.start(std::nullopt, fixtures);
    ASSERT_TRUE(road.client);
    auto one = road.program.call("feature_usersettings_set_concurrent_jobs",
                                 {{"mediaType", "video"}, {"concurrentJobs", 1}});
    ASSERT_TRUE(one.ok) << one.text;
    fs::create_directories(folder);
    fs::create_directories(outside);
    // Longer than the clips in the folder, so that an output made of it
    // would show.
    const auto made = test_support::run_command(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=3:size=200x150:rate=10 -pix_fmt yuv420p '" +
        private_clip.string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(private_clip)) << made.output;
  }

  // The list of the next event, by input path.
  std::map<std::string, json> next_list() {
    std::map<std::string, json> out;
    auto event = road.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << event.error().render() << road.program.stderr_text();
    if (!event) return out;
    const json files = files_of(*event);
    for (const auto& [id, file] : files.items()) out[file.at("inputPath")] = file;
    return out;
  }

  // Waits for a list event that `holds`; false when none came.
  bool until(const std::function<bool(const std::map<std::string, json>&)>& holds) {
    while (true) {
      const auto list = next_list();
      if (list.empty() && ::testing::Test::HasFailure()) return false;
      if (holds(list)) return true;
    }
  }

  static std::string state(const std::map<std::string, json>& list, const fs::path& input) {
    const auto file = list.find(input.string());
    return file == list.end() ? "" : file->second.at("status").at("type").get<std::string>();
  }
  static bool ended(const std::string& state) { return state == "completed" || state == "error"; }

  // The clip's job, started and holding after its encode.
  bool busy_job_holding() { return hold_clip(road); }
};

// ---------------------------------------------------------------- the doors

// The start-up's reload and one for each change of the watch settings end
// with this line; a file copied in before the last one would be baseline.
constexpr std::string_view kWatching = "watch-directories-watching directories=";

void through_watched_folder(Queue& q, const std::vector<fs::path>& files) {
  auto set = q.road.program.call("feature_usersettings_set_watch_directories",
                                 {{"directories", json::array({q.folder.string()})}});
  ASSERT_TRUE(set.ok) << set.text;
  auto on = q.road.program.call("feature_usersettings_set_enable_watch_directories", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const std::string text = q.road.process->stderr_text();
        std::size_t whole = 0;
        for (auto at = text.find(kWatching); at != std::string::npos; at = text.find(kWatching, at + 1))
          whole += text.find('\n', at) != std::string::npos ? 1 : 0;
        return whole >= 3;
      },
      test_support::default_timeout))
      << q.road.process->stderr_text();
  for (const fs::path& file : files) fs::copy_file(q.road.clip, file);
}

void through_api(Queue& q, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) fs::copy_file(q.road.clip, file);
  auto on = q.road.program.call("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  const std::string url = on.value.at("sharedState").at("embedded_web_server_url");
  const auto port = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  auto secret = q.road.program.call("feature_usersettings_get_embedded_webserver_api_secret");
  ASSERT_TRUE(secret.ok) << secret.text;
  json items = json::array();
  for (const fs::path& file : files) items.push_back({{"inputFileAbsolutePath", file.string()}});
  const std::string body = json{{"files", items}}.dump();
  const auto reply = test_support::raw_exchange(
      port, "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                secret.value.at("secret").get<std::string>() +
                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(reply.status, 200) << reply.body;
}

void through_command(Queue& q, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) fs::copy_file(q.road.clip, file);
  json items = json::array();
  for (const fs::path& file : files) items.push_back({{"absolutePath", file.string()}});
  auto added = q.road.program.call("feature_mf_handle_files",
                                   {{"files", items},
                                    {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                                    {"newFilesMode", "TRIGGER_IF_IDLE"}});
  ASSERT_TRUE(added.ok) << added.text;
}

struct Door {
  const char* name;
  void (*hand_over)(Queue&, const std::vector<fs::path>&);
};

class SwappedWhileQueued : public ::testing::TestWithParam<Door> {};

TEST_P(SwappedWhileQueued, FailsWithTheInputErrorAndNothingIsReadFromOutside) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Queue q;
  q.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(q.busy_job_holding()) << q.road.program.stderr_text();
  const fs::path swapped = q.folder / "swap.mp4";
  const fs::path plain = q.folder / "plain.mp4";
  GetParam().hand_over(q, {swapped, plain});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(q.until([&](const auto& list) { return list.contains(swapped.string()) && list.contains(plain.string()); }))
      << q.road.program.stderr_text();

  // The link takes the file's place in one rename.
  const std::string kept = test_support::read_file(q.private_clip);
  const fs::path link = q.outside / "link";
  fs::create_symlink(q.private_clip, link);
  fs::rename(link, swapped);
  std::ofstream(q.gate) << "open";

  std::map<std::string, json> list;
  ASSERT_TRUE(q.until([&](const auto& seen) {
    list = seen;
    return Queue::ended(Queue::state(seen, swapped)) && Queue::ended(Queue::state(seen, plain));
  })) << q.road.program.stderr_text();

  const json& failed = list.at(swapped.string()).at("status");
  ASSERT_EQ(failed.at("type"), "error") << failed.dump() << q.road.program.stderr_text();
  const std::string error = "input-file-unavailable path=" + swapped.string() +
                            " operation=metadata error=the path leads to another file than the one handed over";
  EXPECT_EQ(failed.at("error"), error);
  EXPECT_EQ(failed.at("errorKind"), json({{"type", "inputFileUnavailable"}}));
  // No process ran on it: the stage has no lines.
  EXPECT_EQ(failed.at("relevantStdout"), json::array());
  EXPECT_EQ(failed.at("relevantStderr"), json::array());

  // The untouched file waiting beside it is compressed into the folder.
  EXPECT_EQ(Queue::state(list, plain), "completed") << list.at(plain.string()).dump();
  const json& outputs = list.at(plain.string()).at("outputFiles");
  ASSERT_EQ(outputs.size(), 1u) << outputs.dump();
  const fs::path output = outputs[0].at("path").get<std::string>();
  EXPECT_EQ(output.parent_path(), q.folder);
  EXPECT_GT(fs::file_size(output), 0u);

  // Nothing of the outside file came into the folder, and it is as it was.
  for (const std::string& name : names_in(q.folder))
    EXPECT_TRUE(name == "swap.mp4" || name.starts_with("plain")) << name;
  EXPECT_TRUE(fs::is_symlink(swapped));
  EXPECT_EQ(fs::read_symlink(swapped), q.private_clip);
  EXPECT_EQ(names_in(q.outside), std::vector<std::string>{"private.mp4"});
  EXPECT_TRUE(test_support::read_file(q.private_clip) == kept);

  const std::string row = "error|" + error + "|NULL\n";
  EXPECT_EQ(q.road.home.query_until(q.road.home.extensions_database,
                                    "SELECT status || '|' || error_details || '|' || ifnull(output_file_path, 'NULL') "
                                    "FROM jobs_history WHERE input_file_path = '" + swapped.string() + "';",
                                    row),
            row);
  q.road.stop();
}

INSTANTIATE_TEST_SUITE_P(Doors, SwappedWhileQueued,
                         ::testing::Values(Door{"watched_folder", through_watched_folder}, Door{"http_api", through_api},
                                           Door{"handle_files_command", through_command}),
                         test_support::CaseName());

}  // namespace
}  // namespace quenlo::e2e
