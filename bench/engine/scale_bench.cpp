// Adding and cancelling a long queue through the real program: one
// POST /v1/files of QUENLO_BENCH_FILES small images (default 10,000), timed
// to its answer; the time from the answer to the first finished job (an
// upper bound of the first start) and until the socket, as a window reads
// it, got a list of every file; then `feature_mf_cancel_all_files` through
// the socket, timed to its answer and to the socket's empty list, after
// which GET /v1/files must list nothing. Goals: added in at most 3 s, the first job within 1 s of the
// answer, cancelled in at most 2 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/program_bench.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCombinedLine = R"({"event":"media-handler-combined-state-all",)";

constexpr std::string_view kFilesLine = R"({"event":"media-handler-files",)";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The files a list event names: its payload is the list's text as a string,
// each file's record once with its input path.
std::size_t files_in(std::string_view line) {
  std::size_t n = 0;
  for (std::size_t at = line.find("inputPath"); at != std::string_view::npos; at = line.find("inputPath", at + 9)) ++n;
  return n;
}

TEST(ScaleBench, AddingAndCancellingALongQueue) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  const int count = bench::env_int("QUENLO_BENCH_FILES", 10000);
  ASSERT_GT(count, 0);

  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const bench::HttpApi http = bench::enable_http_api(road.program);
  ASSERT_TRUE(http.failure.empty()) << http.failure;
  const std::string& base = http.base;
  const std::string& authorization = http.authorization;

  // Distinct small pictures, short paths: the request stays under the API's body limit.
  const fs::path folder = road.home.tmp.path() / "p";
  fs::create_directories(folder);
  const fs::path picture = folder / "source.png";
  const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x24 -frames:v 1 '" +
                                              picture.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(picture)) << made.output;
  json files = json::array();
  for (int i = 0; i < count; ++i) {
    const fs::path copy = folder / (std::to_string(i) + ".png");
    fs::copy_file(picture, copy);
    files.push_back({{"inputFileAbsolutePath", copy.string()}});
  }
  fs::remove(picture);
  const fs::path request = road.home.tmp.path() / "request.json";
  std::ofstream(request) << json{{"files", files}}.dump();

  const fs::path answer = road.home.tmp.path() / "answer.json";
  const auto post_start = Clock::now();
  const auto posted = test_support::run_command("curl -sS --max-time 600 -o '" + answer.string() + "' -H '" +
                                                authorization + "' -H 'Content-Type: application/json' --data-binary @'" +
                                                request.string() + "' '" + base + "/v1/files' 2>&1");
  const double added = seconds_since(post_start);
  ASSERT_TRUE(posted.ok()) << posted.output;
  std::ifstream answer_in(answer);
  const json statuses = json::parse(answer_in, nullptr, false);
  ASSERT_TRUE(statuses.is_object() && statuses.contains("files")) << test_support::read_file(answer);
  std::size_t accepted = 0;
  for (const auto& [path, status] : statuses.at("files").items()) accepted += status.value("type", "") == "Added";
  ASSERT_EQ(accepted, static_cast<std::size_t>(count));

  // The combined state says when the first job has finished; the socket's
  // list, as a window reads it, when it holds every file.
  const auto answered = Clock::now();
  double first_done = -1, whole_list = -1;
  while (first_done < 0 || whole_list < 0) {
    auto line = road.client->next_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << line.error().render();
    if (line->starts_with(kFilesLine)) {
      if (whole_list < 0 && files_in(*line) == static_cast<std::size_t>(count)) whole_list = seconds_since(answered);
      continue;
    }
    if (!line->starts_with(kCombinedLine)) continue;
    json state = json::parse(*line).at("payload");
    if (state.is_string()) state = json::parse(state.get<std::string>());
    if (first_done < 0 && (state.value("filesCountCompleted", 0ull) + state.value("filesCountFailed", 0ull) > 0 ||
                           state.value("percentage", 0.0) > 0))
      first_done = seconds_since(answered);
  }

  const auto cancel_start = Clock::now();
  ASSERT_TRUE(road.client->send_bytes(
      json{{"id", 424242}, {"window", "main"}, {"cmd", "feature_mf_cancel_all_files"}, {"args", {{"force", true}}}}
          .dump() +
      "\n"));
  double cancelled = -1, empty_list = -1;
  while (cancelled < 0 || empty_list < 0) {
    auto line = road.client->next_line(std::chrono::minutes(10));
    ASSERT_TRUE(line) << line.error().render();
    if (line->starts_with(kFilesLine)) {
      // The last list a window gets: none left.
      empty_list = files_in(*line) == 0 ? seconds_since(cancel_start) : -1;
      continue;
    }
    if (line->find(R"("id":424242)") == std::string::npos) continue;
    cancelled = seconds_since(cancel_start);
    ASSERT_NE(line->find(R"("ok":)"), std::string::npos) << *line;
  }
  const auto listing = test_support::run_command("curl -sS --max-time 60 -H '" + authorization + "' '" + base +
                                                 "/v1/files' 2>&1");
  ASSERT_TRUE(listing.ok()) << listing.output;
  const json left = json::parse(listing.output, nullptr, false);
  ASSERT_TRUE(left.is_object() && left.contains("files")) << listing.output.substr(0, 200);

  std::printf("%d small images\n", count);
  std::printf("POST /v1/files answered   %8.2f s   (goal: at most 3 s)\n", added);
  std::printf("first job finished after  %8.2f s   (goal: started within 1 s)\n", first_done);
  std::printf("the socket's whole list   %8.2f s after the answer (goal: within 2 s of the change)\n", whole_list);
  std::printf("cancel all answered       %8.2f s   (goal: at most 2 s)\n", cancelled);
  std::printf("the socket's empty list   %8.2f s after the call\n", empty_list);
  std::printf("files listed after it     %8zu\n", left.at("files").size());
  EXPECT_TRUE(left.at("files").empty());
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
