// Throughput of the process line reader on a large generated output, beside
// `cat FILE | wc -l` on the same file.
//
//   QUENLO_BENCH_MB=256 bench/osexec/run.sh
//
// QUENLO_BENCH_MB sets the file size (default 128). The last line printed is
// the ratio of the two roads' throughputs (medians when repeated): the
// spawned `cat` read line by line through process::spawn, against the shell
// pipe that only counts newlines. At least 0.8 is the goal: the reader then
// keeps up with a pipe. Both roads run in the same process one after the
// other, so a busy machine slows both; `cpu_s` is each road's processor time
// (with its children), which the load does not change.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "service/osexec/executor.hpp"
#include "service/osexec/process.hpp"
#include "utils/io/line_splitter.hpp"

namespace {

using namespace quenlo;

// Media-tool output: progress lines ended by CR, log lines by LF or CRLF,
// now and then a very long line.
struct Sample {
  std::string path;
  std::string bytes;
  size_t lines = 0;
};

Sample make_sample() {
  const char* env = std::getenv("QUENLO_BENCH_MB");
  const size_t size = (env ? std::stoul(env) : 128) << 20;
  Sample s;
  s.bytes.reserve(size + 16384);
  std::mt19937 rng(42);
  while (s.bytes.size() < size) {
    const unsigned kind = rng() % 100;
    if (kind < 70) {
      s.bytes += fmt::format("frame={:5} fps={:3} q=28.0 size={:8}kB time=00:00:{:02}.00 bitrate=1677.7kbits/s speed=1.0x\r",
                             rng() % 100000, rng() % 120, rng() % 10000000, rng() % 60);
    } else if (kind < 95) {
      s.bytes += fmt::format("[libx264 @ 0x{:x}] frame I:{} Avg QP:{:.2f} size:{}\n", rng(), rng() % 1000,
                             (rng() % 5000) / 100.0, rng() % 100000);
    } else if (kind < 99) {
      s.bytes += "Stream #0:0: Video: h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9]\r\n";
    } else {
      s.bytes.append(2048 + rng() % 8192, 'x');
      s.bytes += '\n';
    }
    ++s.lines;
  }
  char path[] = "/tmp/quenlo-osexec-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  s.path = path;
  std::ofstream(s.path, std::ios::binary).write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
  return s;
}

const Sample& sample() {
  static const Sample s = make_sample();
  return s;
}

runtime::Runtime& rt() {
  static runtime::Runtime* r = [] {
    auto* created = new runtime::Runtime(2);
    runtime::Runtime::set_current(created);
    return created;
  }();
  return *r;
}

// Processor time of this process and of its reaped children (and theirs).
double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime}) total += static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  }
  return total;
}

// What a road costs in processor time, whatever else the machine runs.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(cpu_seconds()) {}
  ~CpuCounter() {
    state_.counters["cpu_s"] = benchmark::Counter(cpu_seconds() - start_, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  double start_;
};

template <class T>
T run(runtime::Task<T> task) {
  return boost::asio::co_spawn(rt().io(), std::move(task), boost::asio::use_future).get();
}

// The splitter alone, from memory, in chunks of a pipe's size; every line
// gets its own string, as the consumer of a process's events does.
void BM_LineSplitterInMemory(benchmark::State& state) {
  const std::string& bytes = sample().bytes;
  constexpr size_t kChunk = size_t{64} << 10;
  for (auto _ : state) {
    utils::io::LineSplitter splitter;
    size_t lines = 0;
    for (size_t at = 0;;) {
      std::string line;
      while (splitter.next(line)) {
        benchmark::DoNotOptimize(line.data());
        ++lines;
        line = std::string();
      }
      if (splitter.at_end()) break;
      if (at == bytes.size()) {
        splitter.end_of_input();
        continue;
      }
      const size_t n = std::min(kChunk, bytes.size() - at);
      splitter.feed(std::string_view(bytes).substr(at, n));
      at += n;
    }
    if (lines != sample().lines) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The whole road: `cat FILE` spawned, its output read through the pipe, split
// and handed over one event at a time.
void BM_SpawnedCatLines(benchmark::State& state) {
  const CpuCounter cpu(state);
  for (auto _ : state) {
    const size_t lines = run([]() -> runtime::Task<size_t> {
      auto p = service::osexec::process::spawn("cat", {sample().path});
      if (!p) throw std::runtime_error(p.error().render());
      size_t n = 0;
      while (true) {
        std::optional<service::osexec::process::ProcessEvent> ev = co_await p->events.recv();
        if (!ev) break;
        if (std::holds_alternative<service::osexec::process::Stdout>(*ev)) ++n;
      }
      co_return n;
    }());
    if (lines != sample().lines) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().bytes.size()));
}

// The reference: `cat FILE | wc -l` (wc counts LF only, so fewer "lines").
void BM_CatPipeWcL(benchmark::State& state) {
  const std::string script = "cat '" + sample().path + "' | wc -l";
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto out = run(service::osexec::executor::run_and_collect_output("sh", {"-c", script}));
    if (!out || !out->success) state.SkipWithError("cat | wc -l failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().bytes.size()));
}

BENCHMARK(BM_LineSplitterInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnedCatLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatPipeWcL)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, and the throughput of the two roads: the median of
// the repetitions, or the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || !run.counters.contains("bytes_per_second")) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const double rate = run.counters.at("bytes_per_second");
      if (run.run_name.function_name == "BM_SpawnedCatLines") spawned_.set(rate, median);
      if (run.run_name.function_name == "BM_CatPipeWcL") pipe_.set(rate, median);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!spawned_.seen || !pipe_.seen) return;
    std::printf("spawned cat, line by line: %.0f MiB/s; cat | wc -l: %.0f MiB/s; ratio %.2f (goal: at least 0.80)\n",
                spawned_.rate / (1 << 20), pipe_.rate / (1 << 20), spawned_.rate / pipe_.rate);
  }

 private:
  struct Rate {
    double rate = 0;
    bool seen = false;
    bool from_median = false;
    void set(double r, bool median) {
      if (from_median && !median) return;
      rate = r;
      seen = true;
      from_median = median;
    }
  };
  Rate spawned_;
  Rate pipe_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "sample: %zu MiB, %zu lines, %s\n", sample().bytes.size() >> 20, sample().lines,
               sample().path.c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ::unlink(sample().path.c_str());
  return 0;
}
