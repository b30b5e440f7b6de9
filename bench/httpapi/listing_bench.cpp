// GET /v1/files of the real program holding 10,000 files, against nginx
// serving the same bytes on loopback: wrk's requests/s and MB/s for each, and
// the ratio of the program's requests/s to nginx's (goal: at least 0.8).
// QUENLO_BENCH_FILES sets the number of files (default 10000),
// QUENLO_BENCH_SECONDS each wrk run's length (default 10).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "service/http/support/servers.hpp"
#include "support/command.hpp"
#include "common/program_bench.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using bench::env_int;

struct Load {
  double requests_per_second = 0;
  double megabytes_per_second = 0;
};

// wrk's two summary lines; zeros when it printed neither.
Load measure(const std::string& url, const std::string& authorization, int seconds) {
  // Two threads share 16 connections. The header and the URL stand in single quotes for the shell,
  // so neither may contain one. Standard error is merged in, so wrk's own complaints show up in
  // the printed output.
  const auto run = test_support::run_command("wrk -t2 -c16 -d" + std::to_string(seconds) + "s -H '" +
                                             authorization + "' '" + url + "' 2>&1");
  std::printf("%s\n", run.output.c_str());
  Load load;
  std::smatch m;
  // The two lines are searched for separately, and one that is missing leaves its field at zero.
  // The test checks the reference rate for that before dividing by it.
  if (std::regex_search(run.output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    load.requests_per_second = std::stod(m[1]);
  if (std::regex_search(run.output, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))"))) {
    // Brings wrk's unit to megabytes in steps of 1024: 1.50GB gives 1536, 512KB gives 0.5, and a
    // bare B is divided by 1048576.
    const double scale = m[2] == "GB" ? 1024.0 : m[2] == "MB" ? 1.0 : m[2] == "KB" ? 1.0 / 1024 : 1.0 / 1048576;
    load.megabytes_per_second = std::stod(m[1]) * scale;
  }
  return load;
}

// wrk's median latency in milliseconds at one connection, and whether every
// answer was a success; `extra` adds wrk's options (a script, a header).
std::pair<double, bool> median_at_one_connection(const std::string& url, const std::string& extra, int seconds) {
  const auto run = test_support::run_command("wrk -t1 -c1 --latency -d" + std::to_string(seconds) + "s " + extra +
                                             " '" + url + "' 2>&1");
  std::smatch m;
  // The leading newline ties the match to the row of the latency table that starts with 50%;
  // without it a figure such as 88.50% in the thread statistics could be taken for it.
  if (!std::regex_search(run.output, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s)\b)"))) {
    // The caller sees just the false flag, so wrk's output is printed here to show why there was
    // no figure.
    std::printf("%s\n", run.output.c_str());
    return {0, false};
  }
  // Converts to milliseconds: 850us becomes 0.85 and 1.20s becomes 1200.
  const double scale = m[2] == "us" ? 0.001 : m[2] == "s" ? 1000.0 : 1.0;
  // wrk prints its Non-2xx line only when some answers had such a status, so its absence means
  // success.
  return {std::stod(m[1]) * scale, run.output.find("Non-2xx") == std::string::npos};
}

// For an even count this is the upper of the two middle values: of the 30 adds timed below, the
// sixteenth smallest. No values give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The goals are printed beside the figures and not asserted: a slow run still passes, while a
// failed setup step or a load without usable figures fails the test.
TEST(ListingBench, TheApiAgainstNginxServingTheSameBytes) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ASSERT_TRUE(test_support::have_command("wrk")) << "wrk is not installed: run scripts/setup";
  const int count = env_int("QUENLO_BENCH_FILES", 10000);
  const int seconds = env_int("QUENLO_BENCH_SECONDS", 10);

  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const bench::HttpApi http = bench::enable_http_api(road.program);
  ASSERT_TRUE(http.failure.empty()) << http.failure;
  // Both references point into `http`, which lives until the end of the test.
  const std::string& base = http.base;
  const std::string& authorization = http.authorization;

  // Empty clips in one folder, added without starting anything.
  const fs::path folder = road.home.tmp.path() / "many";
  bench::make_empty_clips(folder, count);
  // The clips must exist on disk before this call names their folder. The newline ends the
  // message.
  ASSERT_TRUE(road.client->send_bytes(bench::add_folder_call(folder, "JUST_ADD").dump() + "\n"));
  const auto added = road.client->next_answer(std::chrono::minutes(10));
  ASSERT_TRUE(added && added->contains("ok")) << (added ? added->dump() : added.error().render());

  // The bytes nginx serves are the program's own answer.
  const fs::path root = road.home.tmp.path() / "static";
  fs::create_directories(root);
  const fs::path body = root / "files.json";
  // Without -f curl also exits with zero on an HTTP error status, so a good exit does not prove
  // that the listing arrived; parsing the file and counting its entries below does.
  const auto fetched = test_support::run_command("curl -sS -o '" + body.string() + "' -H '" + authorization +
                                                 "' '" + base + "/v1/files' 2>&1");
  ASSERT_TRUE(fetched.ok()) << fetched.output;
  std::ifstream in(body);
  const json listing = json::parse(in);
  ASSERT_EQ(listing.at("files").size(), static_cast<std::size_t>(count));
  auto nginx = test_support::Nginx::start({.root = root, .server = {}, .tls_cert = {}, .tls_key = {}});
  ASSERT_TRUE(nginx) << nginx.error().render();

  // The two loads run one after the other, so they do not compete for the processor. nginx is sent
  // the same authorization header, which keeps the requests alike.
  const Load api = measure(base + "/v1/files", authorization, seconds);
  const Load reference = measure((*nginx)->url("/files.json"), authorization, seconds);
  // Guards the divisor of the ratio below.
  ASSERT_GT(reference.requests_per_second, 0);
  std::printf("%d files, %ju bytes a listing\n", count, static_cast<std::uintmax_t>(fs::file_size(body)));
  std::printf("GET /v1/files  %10.1f requests/s  %8.1f MB/s\n", api.requests_per_second, api.megabytes_per_second);
  std::printf("nginx          %10.1f requests/s  %8.1f MB/s\n", reference.requests_per_second,
              reference.megabytes_per_second);
  std::printf("ratio          %10.2f (goal: at least 0.8)\n", api.requests_per_second / reference.requests_per_second);

  // The same at one connection, as one client reads it.
  const std::string header = "-H '" + authorization + "'";
  const auto [api_one, api_ok] = median_at_one_connection(base + "/v1/files", header, seconds);
  const auto [nginx_one, nginx_ok] = median_at_one_connection((*nginx)->url("/files.json"), header, seconds);
  // A failed measurement comes back as 0 ms, so this has to hold before api_one is used as a
  // divisor.
  ASSERT_TRUE(api_ok && nginx_ok);
  // These are times, not rates, so the ratio is turned over: nginx at 0.45 ms against the program
  // at 0.50 ms gives 0.90.
  std::printf("one connection: GET /v1/files p50 %.2f ms, nginx p50 %.2f ms, ratio of speeds %.2f (goal: at least 0.9)\n",
              api_one, nginx_one, nginx_one / api_one);

  // The MCP listing tool, against nginx serving its answer.
  const auto on = road.program.call("feature_usersettings_set_embedded_webserver_mcp_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  const std::string mcp = on.value.at("sharedState").at("mcp_server_url");
  // The same call text goes into wrk's script and into curl's options, so the answer saved for
  // nginx belongs to the request that is measured.
  const std::string call = bench::mcp_list_files_call();
  const fs::path script = road.home.tmp.path() / "mcp.lua";
  bench::write_mcp_wrk_script(script, call);
  // Written into the folder nginx already serves, so a second server is not needed.
  const auto answer = test_support::run_command("curl -sS -o '" + (root / "mcp.json").string() + "' " +
                                                bench::mcp_curl_options(call) + " '" + mcp + "' 2>&1");
  ASSERT_TRUE(answer.ok()) << answer.output;
  const auto [mcp_one, mcp_ok] = median_at_one_connection(mcp, "-s '" + script.string() + "'", seconds);
  // With no extra options wrk sends plain GETs, which is all a static file needs.
  const auto [mcp_nginx, mcp_nginx_ok] = median_at_one_connection((*nginx)->url("/mcp.json"), "", seconds);
  ASSERT_TRUE(mcp_ok && mcp_nginx_ok);
  std::printf("MCP quenlo_list_files p50 %.2f ms (goal: at most 15 ms), nginx serving its %ju bytes p50 %.2f ms\n",
              mcp_one, static_cast<std::uintmax_t>(fs::file_size(root / "mcp.json")), mcp_nginx);

  // One more file added while all of them are listed, each a file of its own.
  const fs::path more = road.home.tmp.path() / "more";
  bench::make_empty_clips(more, 30);
  std::vector<double> adds;
  // Each file goes in with a call of its own and stays listed, so the first add meets `count`
  // files and the thirtieth `count` + 29, the range printed below.
  for (const auto& entry : fs::directory_iterator(more)) {
    const auto start = std::chrono::steady_clock::now();
    const auto one = road.program.call(
        "feature_mf_handle_files",
        {{"files", json::array({{{"absolutePath", entry.path().string()}}})},
         {"source", {{"type", "APP_MENU"}}},
         {"newFilesMode", "JUST_ADD"}});
    // The time is taken before the result is checked, so the check is not part of it.
    adds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(one.ok) << one.text;
  }
  std::printf("one file added with %d to %d listed: p50 %.2f ms (goal: at most 15 ms)\n", count, count + 29,
              median(adds));
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
