// The real program's resident memory (`quenlo --headless`): at rest once
// started and initialised, with QUENLO_BENCH_FILES empty clips listed
// (default 10,000), at the peak of QUENLO_BENCH_SECONDS (default 5) of MCP
// `tools/call quenlo_list_files` from wrk, and once it settled after them.
// A figure is read every second until two readings agree within 1 %.
// QUENLO_BENCH_SMAPS=1 also prints the largest mappings at rest.
// Goals: under 40 MB at rest; after the load within 20 % of the figure before it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/program_bench.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::process_status_kib;

struct Reading {
  long rss = 0, anon = 0, file = 0;
};

Reading read_now(pid_t pid) {
  return {process_status_kib(pid, "VmRSS"), process_status_kib(pid, "RssAnon"), process_status_kib(pid, "RssFile")};
}

// Every second until two readings agree within 1 % (at most a minute).
Reading settled(pid_t pid) {
  Reading last = read_now(pid);
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Reading now = read_now(pid);
    if (std::labs(now.rss - last.rss) * 100 <= last.rss) return now;
    last = now;
  }
  return last;
}

void print(const char* what, const Reading& r) {
  std::printf("%-28s VmRSS %7.1f MB  RssAnon %7.1f MB  RssFile %7.1f MB\n", what, r.rss / 1024.0, r.anon / 1024.0,
              r.file / 1024.0);
}

// The mappings holding the most, by file (anonymous ones as "[anon]").
void print_smaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> rss, anonymous;
  std::string line, name;
  const std::regex head(R"(^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, head)) {
      name = m[1].str().empty() ? "[anon]" : m[1].str();
    } else if (line.starts_with("Rss:")) {
      rss[name] += std::atol(line.c_str() + 4);
    } else if (line.starts_with("Anonymous:")) {
      anonymous[name] += std::atol(line.c_str() + 10);
    }
  }
  std::vector<std::pair<long, std::string>> largest;
  for (const auto& [mapping, kib] : rss) largest.emplace_back(kib, mapping);
  std::sort(largest.rbegin(), largest.rend());
  std::printf("%10s %10s  mapping\n", "Rss kB", "anon kB");
  for (std::size_t i = 0; i < largest.size() && i < 25; ++i)
    std::printf("%10ld %10ld  %s\n", largest[i].first, anonymous[largest[i].second], largest[i].second.c_str());
}

TEST(MemoryBench, AtRestAndAfterMcpListings) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  ASSERT_TRUE(test_support::have_command("wrk")) << "wrk is not installed: run scripts/setup";
  const int count = bench::env_int("QUENLO_BENCH_FILES", 10000);
  const int seconds = bench::env_int("QUENLO_BENCH_SECONDS", 5);

  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const pid_t pid = road.process->pid();
  const Reading idle = settled(pid);
  print("at rest", idle);
  if (bench::env_int("QUENLO_BENCH_SMAPS", 0) != 0) print_smaps(pid);

  const auto on = road.program.call("feature_usersettings_set_embedded_webserver_mcp_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  const std::string url = on.value.at("sharedState").at("mcp_server_url");

  // Empty clips in one folder, added without starting anything.
  const fs::path folder = road.home.tmp.path() / "many";
  bench::make_empty_clips(folder, count);
  ASSERT_TRUE(road.client->send_bytes(bench::add_folder_call(folder, "JUST_ADD").dump() + "\n"));
  const auto added = road.client->next_answer(std::chrono::minutes(10));
  ASSERT_TRUE(added && added->contains("ok")) << (added ? added->dump() : added.error().render());
  const Reading listed = settled(pid);
  print("files listed", listed);

  const std::string call = bench::mcp_list_files_call();
  const fs::path script = road.home.tmp.path() / "mcp.lua";
  bench::write_mcp_wrk_script(script, call);
  const auto one = test_support::run_command("curl -sS " + bench::mcp_curl_options(call) + " '" + url + "' 2>&1");
  ASSERT_NE(one.output.find("Found " + std::to_string(count) + " tracked file(s)."), std::string::npos)
      << one.output.substr(0, 300);

  // The peak from the kernel's high-water mark, reset first.
  std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
  const auto load = test_support::run_command("wrk -t2 -c4 -d" + std::to_string(seconds) + "s -s '" +
                                              script.string() + "' '" + url + "' 2>&1");
  const long peak = process_status_kib(pid, "VmHWM");
  std::smatch requests;
  const bool counted = std::regex_search(load.output, requests, std::regex(R"((\d+) requests in)"));
  ASSERT_TRUE(counted) << load.output;
  ASSERT_EQ(load.output.find("Non-2xx"), std::string::npos) << load.output;
  const Reading after = settled(pid);

  std::printf("%d files listed, %s MCP listings in %d s\n", count, requests[1].str().c_str(), seconds);
  std::printf("%-28s VmHWM %7.1f MB\n", "peak of the load", peak / 1024.0);
  print("settled after the load", after);
  std::printf("at rest                      %7.1f MB (goal: under 40 MB)\n", idle.rss / 1024.0);
  std::printf("after the load / before it   %7.2f (goal: at most 1.20)\n", double(after.rss) / listed.rss);
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
