// Tiny clips through the real program (its engine, the bench's one-stage
// ffmpeg extension) against the same ffmpeg command lines through
// `xargs -P K` on copies of the same inputs, in the same run, alternating
// which goes first. The command lines xargs runs are the ones the program's
// traces recorded, with the copy as input and another output (the last
// argument). Prints both wall times and their ratio, the program's CPU per
// job, the bytes of "media-handler-files" events per job and its peak RSS,
// as the batch ends and once the program has settled after it.
//   QUENLO_BENCH_FILES  number of clips (default 200)
//   QUENLO_BENCH_K      video concurrency, and xargs' -P (default 1)
//   QUENLO_BENCH_PAIRS  program/xargs pairs, each over a fresh home (default 2)
//   QUENLO_BENCH_TIMELINE=1  also prints where a job's time goes, from its traces
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFilesLine = R"({"event":"media-handler-files",)";
constexpr std::string_view kCombinedLine = R"({"event":"media-handler-combined-state-all",)";
constexpr std::int64_t kAddId = 999999;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor seconds of a live process: its own threads, and its children
// that it has waited for (the encoders).
struct Cpu {
  double own = 0;
  double children = 0;
};

Cpu cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces; the fields after it start with the state (field 3).
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<double> fields;
  for (std::string field; rest >> field;) fields.push_back(std::atof(field.c_str()));
  if (fields.size() < 15) return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // utime, stime, cutime, cstime are fields 14 to 17.
  return {(fields[11] + fields[12]) / tick, (fields[13] + fields[14]) / tick};
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::string clip_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "clip_%05d.mp4", i);
  return name;
}

// N copies of one clip: a user's files are distinct files.
void copy_clips(const fs::path& clip, const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) fs::copy_file(clip, folder / clip_name(i));
}

// The fixtures of the main road, the video extension's stage replaced by the
// bench's: its module follows the main road's, whose default export it spreads.
fs::path compose_fixtures(const fs::path& where) {
  fs::create_directories(where);
  const fs::path road(QUENLO_MAINROAD_FIXTURES);
  for (const std::string& name : kPredefinedExtensions)
    if (name != "video-optimizer") fs::copy_file(road / (name + ".mjs"), where / (name + ".mjs"));
  std::string base = test_support::read_file(road / "video-optimizer.mjs");
  const std::string exported = "export default ";
  const auto at = base.find(exported);
  EXPECT_NE(at, std::string::npos) << "the main road's video extension has no default export";
  if (at != std::string::npos) base.replace(at, exported.size(), "const base = ");
  std::ofstream(where / "video-optimizer.mjs")
      << base << "\n" << test_support::read_file(QUENLO_SOURCE_DIR "/bench/engine/video-optimizer.mjs");
  return where;
}

struct ProgramRun {
  double wall = 0;
  Cpu cpu;
  std::uint64_t list_events = 0;
  std::uint64_t list_bytes = 0;
  std::uint64_t largest_list = 0;
  long peak_rss_kib = -1;
  // Once the program's own work after the batch (its end-of-batch event,
  // handing memory back) is done too.
  long settled_peak_rss_kib = -1;
};

// The program's VmHWM once its CPU time has stood still for a second, or
// after 30 s.
long settled_peak_kib(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  double last = cpu_of(pid).own;
  int still = 0;
  while (still < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double now = cpu_of(pid).own;
    still = now - last < 0.01 ? still + 1 : 0;
    last = now;
  }
  return test_support::process_status_kib(pid, "VmHWM");
}

// Adds the folder's clips, starting them, and reads every line of the socket
// until the combined state says all of them ended; none may fail.
void run_program(MainRoad& road, const fs::path& folder, int count, ProgramRun& run) {
  auto& client = *road.client;
  const pid_t pid = road.process->pid();
  const Cpu before = cpu_of(pid);
  const auto start = Clock::now();
  ASSERT_TRUE(client.send_bytes(bench::add_folder_call(folder, "TRIGGER_IF_IDLE", kAddId).dump() + "\n"));
  bool answered = false;
  std::uint64_t reported = 0;  // tenths of the files
  for (;;) {
    auto line = client.next_line(std::chrono::minutes(10));
    ASSERT_TRUE(line) << line.error().render() << road.process->stderr_text();
    if (line->starts_with(kFilesLine)) {
      ++run.list_events;
      run.list_bytes += line->size() + 1;
      run.largest_list = std::max<std::uint64_t>(run.largest_list, line->size() + 1);
      continue;
    }
    if (!line->starts_with(kCombinedLine)) {
      if (line->find(R"("id":)" + std::to_string(kAddId)) == std::string::npos) continue;
      ASSERT_NE(line->find(R"("ok":)"), std::string::npos) << *line;
      answered = true;
      continue;
    }
    json state = json::parse(*line).at("payload");
    if (state.is_string()) state = json::parse(state.get<std::string>());
    const std::uint64_t done = state.value("filesCountCompleted", 0ull);
    // A long run says how far it got at every tenth, so that a run cut short still tells.
    if (done * 10 / count > reported) {
      reported = done * 10 / count;
      std::fprintf(stderr, "program: %ju of %d files after %.1f s; so far per job %.3f s CPU, %.1f KB list\n",
                   static_cast<std::uintmax_t>(done), count, seconds_since(start),
                   (cpu_of(pid).own - before.own) / static_cast<double>(done),
                   static_cast<double>(run.list_bytes) / static_cast<double>(done) / 1e3);
    }
    if (state.value("type", "") != "completed") continue;
    const std::uint64_t failed = state.value("filesCountFailed", 0ull);
    ASSERT_EQ(failed, 0u) << state.dump() << road.process->stderr_text();
    if (done == static_cast<std::uint64_t>(count)) break;
  }
  run.wall = seconds_since(start);
  const Cpu after = cpu_of(pid);
  run.cpu = {after.own - before.own, after.children - before.children};
  run.peak_rss_kib = test_support::process_status_kib(pid, "VmHWM");
  EXPECT_TRUE(answered) << "the add call was not answered before the end";
}

// The program's command line of one job, its input and output replaced by
// "{in}" and "{out}"; the executable first.
using Template = std::vector<std::string>;

// The command lines the program's traces recorded, one per clip, as templates
// that must all be the same.
void traced_template(MainRoad& road, int count, Template& common) {
  const std::string select =
      "SELECT input_file_path || char(9) || event FROM debug_traces "
      "WHERE event LIKE '%\"ExtensionStageExecutablePrepared\"%';";
  std::vector<std::string> rows;
  // Traces are written beside the jobs: look until every job's is there.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::istringstream out(road.home.query(road.home.extensions_database, select));
    rows.clear();
    for (std::string row; std::getline(out, row);)
      if (!row.empty()) rows.push_back(row);
    if (rows.size() >= static_cast<std::size_t>(count)) break;
  }
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(count)) << "traced command lines";
  for (const std::string& row : rows) {
    const auto tab = row.find('\t');
    ASSERT_NE(tab, std::string::npos) << row;
    const std::string input = row.substr(0, tab);
    const json event = json::parse(row.substr(tab + 1));
    // The execution record wherever the trace nests it.
    std::optional<json> info;
    const std::function<void(const json&)> find = [&](const json& v) {
      if (info || !v.is_structured()) return;
      if (v.is_object() && v.contains("execution_info")) {
        info = v.at("execution_info");
        return;
      }
      for (const auto& child : v) find(child);
    };
    find(event);
    ASSERT_TRUE(info) << row;
    Template t{info->at("executable_absolute_path").get<std::string>()};
    for (const auto& arg : info->at("args")) t.push_back(arg == input ? "{in}" : arg.get<std::string>());
    ASSERT_GE(t.size(), 3u) << row;
    t.back() = "{out}";
    ASSERT_NE(std::find(t.begin(), t.end(), "{in}"), t.end()) << row;
    if (common.empty()) common = t;
    ASSERT_EQ(t, common) << "every job runs the same command line";
  }
}

// A query's row of three tab-separated fields; none for any other row.
std::optional<std::array<std::string, 3>> three_fields(const std::string& row) {
  const auto a = row.find('\t');
  const auto b = a == std::string::npos ? a : row.find('\t', a + 1);
  if (b == std::string::npos) return std::nullopt;
  return std::array<std::string, 3>{row.substr(0, a), row.substr(a + 1, b - a - 1), row.substr(b + 1)};
}

// Where a job's time goes, from its traces (meaningful at K = 1): the median
// offset, in milliseconds, of each trace type's first occurrence from the
// job's "JobStarted", in the order of their medians; and the median gap from
// one job's "JobFinished" to the next one's "JobStarted".
void print_timeline(MainRoad& road) {
  const std::string select =
      "SELECT job_id || char(9) || printf('%.3f', (julianday(timestamp) - 2440587.5) * 86400000.0) || char(9) || "
      "json_extract(event, '$.type') FROM debug_traces ORDER BY timestamp, rowid;";
  std::istringstream out(road.home.query(road.home.extensions_database, select));
  struct Job {
    std::map<std::string, double> first;  // by type
    std::map<std::string, int> count;
  };
  std::map<std::string, Job> jobs;
  for (std::string row; std::getline(out, row);) {
    const auto f = three_fields(row);
    if (!f) continue;
    Job& job = jobs[(*f)[0]];
    const std::string& type = (*f)[2];
    job.first.try_emplace(type, std::atof((*f)[1].c_str()));
    ++job.count[type];
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  };
  std::map<std::string, std::vector<double>> offsets, counts;
  std::vector<std::pair<double, double>> spans;  // started, finished
  for (auto& [id, job] : jobs) {
    if (!job.first.contains("JobStarted") || !job.first.contains("JobFinished")) continue;
    const double started = job.first["JobStarted"];
    for (auto& [type, at] : job.first) offsets[type].push_back(at - started);
    for (auto& [type, n] : job.count) counts[type].push_back(n);
    spans.emplace_back(started, job.first["JobFinished"]);
  }
  std::vector<std::pair<double, std::string>> order;
  for (auto& [type, v] : offsets) order.emplace_back(median(v), type);
  std::sort(order.begin(), order.end());
  std::printf("  timeline over %zu jobs: trace type, median ms from \"JobStarted\", median count per job\n",
              spans.size());
  for (auto& [m, type] : order) std::printf("    %8.1f  %5.0f  %s\n", m, median(counts[type]), type.c_str());
  std::sort(spans.begin(), spans.end());
  std::vector<double> gaps;
  for (std::size_t i = 1; i < spans.size(); ++i) gaps.push_back(spans[i].first - spans[i - 1].second);
  std::printf("    from one job's \"JobFinished\" to the next one's \"JobStarted\": median %.1f ms\n", median(gaps));
  // What the trace rows hold, per job: their event texts by type.
  const std::string sizes =
      "SELECT json_extract(event, '$.type') || char(9) || count(*) || char(9) || sum(length(event)) "
      "FROM debug_traces GROUP BY json_extract(event, '$.type') ORDER BY sum(length(event)) DESC;";
  std::istringstream rows(road.home.query(road.home.extensions_database, sizes));
  const double jobs_count = std::max<std::size_t>(jobs.size(), 1);
  double total = 0;
  std::printf("  trace events per job: type, rows, bytes of event text\n");
  for (std::string row; std::getline(rows, row);) {
    const auto f = three_fields(row);
    if (!f) continue;
    const double n = std::atof((*f)[1].c_str()) / jobs_count;
    const double bytes = std::atof((*f)[2].c_str()) / jobs_count;
    total += bytes;
    std::printf("    %7.1f  %9.0f  %s\n", n, bytes, (*f)[0].c_str());
  }
  std::printf("    %.1f KB of event text per job\n", total / 1000);
}

std::string joined(const Template& t) {
  std::string line;
  for (const std::string& arg : t) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// The template's command lines on the copies through `xargs -0 -n M -P K`,
// their output discarded; every one must succeed and write its output.
void run_xargs(const Template& t, const fs::path& copies, const fs::path& outputs, const fs::path& list, int count,
               int k, double& wall, double& cpu) {
  fs::create_directories(outputs);
  {
    std::ofstream args(list, std::ios::binary);
    for (int i = 0; i < count; ++i)
      for (std::size_t a = 1; a < t.size(); ++a) {
        const std::string& arg = t[a];
        args << (arg == "{in}" ? (copies / clip_name(i)).string() : arg == "{out}" ? (outputs / clip_name(i)).string() : arg)
             << '\0';
      }
  }
  const std::string command = "xargs -0 -n " + std::to_string(t.size() - 1) + " -P " + std::to_string(k) + " -a '" +
                              list.string() + "' '" + t[0] + "' >/dev/null 2>&1";
  const double before = children_cpu_seconds();
  const auto start = Clock::now();
  const auto ran = test_support::run_command(command);
  wall = seconds_since(start);
  cpu = children_cpu_seconds() - before;
  ASSERT_TRUE(ran.ok()) << command;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(fs::exists(outputs / clip_name(i))) << clip_name(i);
}

struct Pair {
  bool program_first = true;
  ProgramRun program;
  double xargs_wall = 0;
  double xargs_cpu = 0;
  double ratio() const { return program.wall / xargs_wall; }
};

template <class F>
std::vector<double> sorted_by(const std::vector<Pair>& pairs, F value) {
  std::vector<double> v;
  for (const Pair& p : pairs) v.push_back(value(p));
  std::sort(v.begin(), v.end());
  return v;
}

template <class F>
void print_spread(const char* what, const std::vector<Pair>& pairs, F value, const char* format) {
  const std::vector<double> v = sorted_by(pairs, value);
  std::printf("%-28s", what);
  const double median = (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  for (double x : {v.front(), median, v.back()}) std::printf(format, x);
  std::printf("   (min / median / max)\n");
}

TEST(EngineBench, TheProgramAgainstXargsOnTheSameCommandLines) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  const int count = bench::env_int("QUENLO_BENCH_FILES", 200);
  const int k = bench::env_int("QUENLO_BENCH_K", 1);
  const int pair_count = std::max(1, bench::env_int("QUENLO_BENCH_PAIRS", 2));
  ASSERT_TRUE(count > 0 && k > 0);

  Template command;
  std::vector<Pair> pairs;
  for (int p = 0; p < pair_count; ++p) {
    MainRoad road;
    road.start(std::nullopt, compose_fixtures(road.home.tmp.path() / "fixtures"));
    ASSERT_TRUE(road.client);
    const auto set = road.program.call("feature_usersettings_set_concurrent_jobs",
                                       {{"mediaType", "video"}, {"concurrentJobs", k}});
    ASSERT_TRUE(set.ok) << set.text;
    const fs::path root = road.home.tmp.path();
    copy_clips(road.clip, root / "program", count);
    copy_clips(road.clip, root / "copies", count);

    Pair pair;
    // The first pair's program goes first: its traces give xargs its command lines.
    pair.program_first = p % 2 == 0;
    auto xargs = [&] {
      run_xargs(command, root / "copies", root / "outputs", root / "xargs.args", count, k, pair.xargs_wall,
                pair.xargs_cpu);
    };
    if (!pair.program_first) xargs();
    ASSERT_FALSE(HasFatalFailure());
    run_program(road, root / "program", count, pair.program);
    ASSERT_FALSE(HasFatalFailure());
    Template traced;
    traced_template(road, count, traced);
    ASSERT_FALSE(HasFatalFailure());
    if (command.empty()) command = traced;
    if (bench::env_int("QUENLO_BENCH_TIMELINE", 0) != 0) print_timeline(road);
    ASSERT_EQ(traced, command) << "the program ran another command line in this pair";
    if (pair.program_first) xargs();
    ASSERT_FALSE(HasFatalFailure());
    pair.program.settled_peak_rss_kib = settled_peak_kib(road.process->pid());
    road.stop();

    const ProgramRun& r = pair.program;
    std::printf("pair %d (%s first)\n", p + 1, pair.program_first ? "program" : "xargs");
    std::printf("  program  %8.2f s wall  %6.3f s CPU/job  children %6.3f s CPU/job  %7.1f KB list/job "
                "(%ju events, largest %.1f KB)  VmHWM %.1f MB, %.1f MB once settled\n",
                r.wall, r.cpu.own / count, r.cpu.children / count, static_cast<double>(r.list_bytes) / count / 1e3,
                static_cast<std::uintmax_t>(r.list_events), static_cast<double>(r.largest_list) / 1e3,
                static_cast<double>(r.peak_rss_kib) / 1024, static_cast<double>(r.settled_peak_rss_kib) / 1024);
    std::printf("  xargs    %8.2f s wall                    children %6.3f s CPU/job\n", pair.xargs_wall,
                pair.xargs_cpu / count);
    std::printf("  ratio    %8.2f\n", pair.ratio());
    std::fflush(stdout);
    pairs.push_back(pair);
  }

  std::printf("\n%d files, K = %d, %d pair(s); xargs ran, per clip:\n  %s\n", count, k, pair_count,
              joined(command).c_str());
  print_spread("program ÷ xargs (wall)", pairs, [](const Pair& p) { return p.ratio(); }, " %8.2f");
  print_spread("program wall, s", pairs, [](const Pair& p) { return p.program.wall; }, " %8.2f");
  print_spread("xargs wall, s", pairs, [](const Pair& p) { return p.xargs_wall; }, " %8.2f");
  print_spread("overhead per job, ms", pairs,
               [&](const Pair& p) { return (p.program.wall - p.xargs_wall) / count * 1e3; }, " %8.1f");
  print_spread("program CPU per job, s", pairs, [&](const Pair& p) { return p.program.cpu.own / count; }, " %8.3f");
  print_spread("list bytes per job, KB", pairs,
               [&](const Pair& p) { return static_cast<double>(p.program.list_bytes) / count / 1e3; }, " %8.1f");
  print_spread("peak RSS (VmHWM), MB", pairs,
               [](const Pair& p) { return static_cast<double>(p.program.peak_rss_kib) / 1024; }, " %8.1f");
  print_spread("peak RSS once settled, MB", pairs,
               [](const Pair& p) { return static_cast<double>(p.program.settled_peak_rss_kib) / 1024; }, " %8.1f");
  std::printf("goal: ratio at most 1.10 at 200 files (1.03 hoped for); CPU and list bytes per job within 1.5x "
              "from 200 to 10,000 files\n");
}

}  // namespace
}  // namespace quenlo::e2e
