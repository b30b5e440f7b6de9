// The real program (`quenlo --headless`) while one client pipelines big
// directory listings and reads nothing:
//   rss_growth_MiB   peak resident memory above the idle figure
//   held_after_MiB   resident memory above idle once the flood is read
//   other_max_ms     the slowest answer another client got meanwhile
//   stop_ms          SIGINT to exit with the flood's calls in flight
//
// QUENLO_BENCH_ENTRIES sets the directory's size (default 50000),
// QUENLO_BENCH_CALLS the number of pipelined calls (default 1000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ipc_client.hpp"
#include "support/private_env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using quenlo::test_support::ChildProcess;
using quenlo::test_support::IpcClient;
using quenlo::test_support::TempDir;

// An unset or empty variable gives `fallback`. Text that doesn't start with a number makes
// std::stoul throw, so a mistyped size stops the run instead of counting as 0.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

// Moves the value out of a result, so move-only types work too; a failed result becomes an
// exception that names the step in `what`.
template <class T>
T must(quenlo::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().render());
  return std::move(*r);
}

// All requests as one string, one JSON object per line, with ids 1 to `calls`, so that a single
// send pipelines the lot.
std::string flood_lines(const fs::path& dir, std::size_t calls) {
  std::string lines;
  for (std::size_t id = 1; id <= calls; ++id)
    lines += json{{"id", id}, {"window", "main"}, {"cmd", "corvane_fs_read_dir"}, {"args", {{"path", dir.string()}}}}
                 .dump() +
             "\n";
  return lines;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_FloodOfBigListings(benchmark::State& state) {
  const std::size_t entries = env_size("QUENLO_BENCH_ENTRIES", 50000);
  const std::size_t calls = env_size("QUENLO_BENCH_CALLS", 1000);
  TempDir tmp;
  const fs::path many = tmp.path() / "many";
  const fs::path few = tmp.path() / "few";
  fs::create_directories(many);
  fs::create_directories(few / "one");
  // Empty files with long names make each listing big: at 50000 entries the names alone are about
  // 1.4 MB (24 letters plus one to five digits each).
  for (std::size_t i = 0; i < entries; ++i) std::ofstream(many / (std::string(24, 'n') + std::to_string(i)));

  for (auto _ : state) {
    auto process = must(ChildProcess::start({.exe = QUENLO_EXE,
                                             .args = {"--headless"},
                                             .env = quenlo::test_support::private_env(tmp.path()),
                                             .stderr_file = tmp.path() / "stderr.txt"}),
                        "start");
    const fs::path socket = tmp.path() / "ipc" / "ipc.sock";
    auto other = must(IpcClient::connect(socket, quenlo::test_support::default_timeout, &process), "connect");
    // Listing the big directory once before the idle reading puts what a single listing leaves
    // resident into the baseline, not into the flood's growth.
    must(other.call("corvane_fs_read_dir", {{"path", many.string()}}), "warm-up");
    const long idle = quenlo::test_support::process_status_kib(process.pid(), "VmRSS");

    auto flood = must(IpcClient::connect(socket), "connect");
    const std::string lines = flood_lines(many, calls);
    // Sending needs its own thread: nothing reads the flood's answers yet, so the send may block
    // once buffers fill. `lines` must outlive the thread, which is joined below.
    std::thread writer([&] { (void)flood.send_bytes(lines); });
    double other_max_ms = 0;
    // Fifty calls with 20 ms pauses sample at least one second of the flood.
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      must(other.call("corvane_fs_read_dir", {{"path", few.string()}}), "other client");
      other_max_ms = std::max(other_max_ms, ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reading every answer comes before the join, since it makes room for the program to take
    // requests the writer may still be sending.
    for (std::size_t i = 0; i < calls; ++i) must(flood.next_answer(std::chrono::minutes(10)), "flood answer");
    writer.join();
    // VmHWM is the highest resident size since the process started, so reading it after the drain
    // still catches the flood's peak; VmRSS is the current size.
    const long peak = quenlo::test_support::process_status_kib(process.pid(), "VmHWM");
    const long after = quenlo::test_support::process_status_kib(process.pid(), "VmRSS");

    // A stop while a flood's calls are in flight.
    auto second = must(IpcClient::connect(socket), "connect");
    const std::string stop_lines = flood_lines(many, 300);
    std::thread stop_writer([&] { (void)second.send_bytes(stop_lines); });
    // Gives the calls time to reach the program before the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stop_start = Clock::now();
    process.signal(SIGINT);
    const auto status = process.wait(std::chrono::minutes(1));
    // Taken before the join, so the writer's end doesn't count.
    const double stop_ms = ms_since(stop_start);
    second.shutdown_write();
    stop_writer.join();
    if (status != 0) throw std::runtime_error("the program did not end with status 0:\n" + process.stderr_text());

    state.counters["rss_growth_MiB"] = static_cast<double>(peak - idle) / 1024;
    state.counters["held_after_MiB"] = static_cast<double>(after - idle) / 1024;
    state.counters["other_max_ms"] = other_max_ms;
    state.counters["stop_ms"] = stop_ms;
  }
}
// The counters are assigned, not summed, so with more iterations only the last one's figures would
// remain.
BENCHMARK(BM_FloodOfBigListings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
