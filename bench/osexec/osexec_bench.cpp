// Throughput of the process line reader on large generated outputs, beside
// `cat FILE | wc -l` on the same files.
//
//   QUENLO_BENCH_MB=256 bench/osexec/run.sh
//
// QUENLO_BENCH_MB sets each file's size (default 128). Two files: media-tool
// output of mixed lines, and nothing but 18-byte `key=value` lines as a
// tool's machine-readable progress writes them. The last lines printed are,
// per file, the ratio of the two roads' throughputs (medians when repeated):
// the spawned `cat` read line by line through process::spawn, against the
// shell pipe that only counts newlines. At least 0.8 is the goal: the reader then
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
#include <map>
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

size_t sample_size() {
  const char* env = std::getenv("QUENLO_BENCH_MB");
  return (env ? std::stoul(env) : 128) << 20;
}

void write_sample(Sample& s) {
  char path[] = "/tmp/quenlo-osexec-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  s.path = path;
  std::ofstream(s.path, std::ios::binary).write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
}

Sample make_mixed_sample() {
  const size_t size = sample_size();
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
  write_sample(s);
  return s;
}

// `-progress pipe:1` output: 18 bytes a line.
Sample make_short_sample() {
  const size_t size = sample_size();
  Sample s;
  s.bytes.reserve(size + 32);
  char line[32];
  while (s.bytes.size() < size) {
    const int n = std::snprintf(line, sizeof line, "out_time_us=%05zu\n", s.lines % 100000);
    s.bytes.append(line, static_cast<size_t>(n));
    ++s.lines;
  }
  write_sample(s);
  return s;
}

const Sample& mixed_sample() {
  static const Sample s = make_mixed_sample();
  return s;
}

const Sample& short_sample() {
  static const Sample s = make_short_sample();
  return s;
}

using SampleOf = const Sample& (*)();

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
// shown as a view, as a batch receive hands it over.
void BM_LineSplitterInMemory(benchmark::State& state, SampleOf sample) {
  const std::string& bytes = sample().bytes;
  constexpr size_t kChunk = size_t{64} << 10;
  std::vector<std::string_view> views(2048);
  for (auto _ : state) {
    utils::io::LineSplitter splitter;
    size_t lines = 0;
    for (size_t at = 0;;) {
      std::string_view line;
      while (true) {
        lines += splitter.take_views(views);
        benchmark::DoNotOptimize(views.data());
        if (!splitter.next_view(line)) break;
        benchmark::DoNotOptimize(line.data());
        ++lines;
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

// Every line of `path`'s output looked at (its first byte read), a read's
// lines at a time.
runtime::Task<size_t> count_lines(std::string path) {
  auto p = service::osexec::process::spawn("cat", {path});
  if (!p) throw std::runtime_error(p.error().render());
  size_t n = 0;
  unsigned char seen = 0;
  while (true) {
    std::optional<service::osexec::process::Batch> batch = co_await p->events.recv_batch();
    if (!batch) break;
    if (auto* lines = std::get_if<service::osexec::process::Lines>(&*batch)) {
      for (std::string_view line : lines->lines) seen ^= line.empty() ? 0 : static_cast<unsigned char>(line[0]);
      if (lines->from_stdout) n += lines->lines.size();
    }
  }
  benchmark::DoNotOptimize(seen);
  co_return n;
}

// The whole road: `cat FILE` spawned, its output read through the pipe, split
// and handed over as each read's lines.
void BM_SpawnedCatLines(benchmark::State& state, SampleOf sample) {
  const CpuCounter cpu(state);
  for (auto _ : state) {
    const size_t lines = run(count_lines(sample().path));
    if (lines != sample().lines) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().bytes.size()));
}

// The reference: `cat FILE | wc -l` (wc counts LF only, so fewer "lines").
void BM_CatPipeWcL(benchmark::State& state, SampleOf sample) {
  const std::string script = "cat '" + sample().path + "' | wc -l";
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto out = run(service::osexec::executor::run_and_collect_output("sh", {"-c", script}));
    if (!out || !out->success) state.SkipWithError("cat | wc -l failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().bytes.size()));
}

BENCHMARK_CAPTURE(BM_LineSplitterInMemory, mixed, mixed_sample)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SpawnedCatLines, mixed, mixed_sample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CatPipeWcL, mixed, mixed_sample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LineSplitterInMemory, short, short_sample)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SpawnedCatLines, short, short_sample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CatPipeWcL, short, short_sample)->Unit(benchmark::kMillisecond)->UseRealTime();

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
      // "BM_SpawnedCatLines/short" and the like: the road, then the sample.
      const std::string& name = run.run_name.function_name;
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      const std::string sample = name.substr(slash + 1);
      if (name.starts_with("BM_SpawnedCatLines/")) samples_[sample].spawned.set(rate, median);
      if (name.starts_with("BM_CatPipeWcL/")) samples_[sample].pipe.set(rate, median);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [sample, roads] : samples_) {
      if (!roads.spawned.seen || !roads.pipe.seen) continue;
      std::printf(
          "%s lines: spawned cat, line by line: %.0f MiB/s; cat | wc -l: %.0f MiB/s; ratio %.2f (goal: at least "
          "0.80)\n",
          sample.c_str(), roads.spawned.rate / (1 << 20), roads.pipe.rate / (1 << 20),
          roads.spawned.rate / roads.pipe.rate);
    }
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
  struct Roads {
    Rate spawned;
    Rate pipe;
  };
  std::map<std::string, Roads> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const SampleOf sample : {mixed_sample, short_sample})
    std::fprintf(stderr, "sample: %zu MiB, %zu lines, %s\n", sample().bytes.size() >> 20, sample().lines,
                 sample().path.c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const SampleOf sample : {mixed_sample, short_sample}) ::unlink(sample().path.c_str());
  return 0;
}
