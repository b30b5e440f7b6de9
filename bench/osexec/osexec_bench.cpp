// Throughput of the process line reader on a large generated output, beside
// `cat FILE | wc -l` on the same file.
//
// QUENLO_BENCH_MB sets the file size (default 128).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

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

template <class T>
T run(runtime::Task<T> task) {
  return boost::asio::co_spawn(rt().io(), std::move(task), boost::asio::use_future).get();
}

// The splitter alone, from memory.
void BM_LineSplitterInMemory(benchmark::State& state) {
  const std::string& bytes = sample().bytes;
  for (auto _ : state) {
    utils::io::LineSplitter splitter;
    size_t lines = 0, at = 0;
    for (;;) {
      while (auto line = splitter.next()) {
        benchmark::DoNotOptimize(line->data());
        ++lines;
      }
      if (splitter.at_end()) break;
      if (at == bytes.size()) {
        splitter.end_of_input();
        continue;
      }
      auto space = splitter.read_space();
      const size_t n = std::min(space.size(), bytes.size() - at);
      std::memcpy(space.data(), bytes.data() + at, n);
      splitter.commit(n);
      at += n;
    }
    if (lines != sample().lines) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The whole road: `cat FILE` spawned, its output read through the pipe, split
// and handed over one event at a time.
void BM_SpawnedCatLines(benchmark::State& state) {
  for (auto _ : state) {
    const size_t lines = run([]() -> runtime::Task<size_t> {
      auto p = service::osexec::process::spawn("cat", {sample().path});
      if (!p) throw std::runtime_error(p.error().render());
      size_t n = 0;
      while (auto ev = co_await p->events.recv())
        if (std::holds_alternative<service::osexec::process::Stdout>(*ev)) ++n;
      co_return n;
    }());
    if (lines != sample().lines) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().bytes.size()));
}

// The reference: `cat FILE | wc -l` (wc counts LF only, so fewer "lines").
void BM_CatPipeWcL(benchmark::State& state) {
  const std::string script = "cat '" + sample().path + "' | wc -l";
  for (auto _ : state) {
    auto out = run(service::osexec::executor::run_and_collect_output("sh", {"-c", script}));
    if (!out || !out->success) state.SkipWithError("cat | wc -l failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().bytes.size()));
}

BENCHMARK(BM_LineSplitterInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnedCatLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatPipeWcL)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "sample: %zu MiB, %zu lines, %s\n", sample().bytes.size() >> 20, sample().lines,
               sample().path.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(sample().path.c_str());
  return 0;
}
