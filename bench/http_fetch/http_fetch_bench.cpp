// One large file fetched from nginx on loopback three ways, in rounds whose
// order turns: `curl -s -o /dev/null`, the client streaming the body to a
// consumer that only counts it (as a download writes a file or a hash reads
// it), and the client keeping it whole (a bounded buffer: the announced
// length reserved once).
//
//   QUENLO_BENCH_MB=100 bench/http_fetch/run.sh
//
// QUENLO_BENCH_MB sets the file size (default 100), QUENLO_BENCH_ROUNDS the
// rounds (default 5). For each road it prints the wall time (min / median /
// max) and the peak resident memory of whoever fetched (this program's, its
// high-water mark reset before each fetch; curl's own, as /usr/bin/time
// reports it), then each road's
// median against curl's. The goal: the streamed fetch at most 1.5x curl's
// time, in memory that does not grow with the body.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/http/http.hpp"
#include "service/http/support/servers.hpp"

namespace {

using namespace quenlo;
using Clock = std::chrono::steady_clock;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::stoull(value) : fallback;
}

void write_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) word = rng();
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(size - written, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    written += static_cast<std::uint64_t>(n);
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// This process's resident high-water mark, in KiB, and its reset.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
};

// Under /usr/bin/time, which reports curl's own peak: a child spawned from
// here would count this program's size as its own.
Sample fetch_with_curl(const std::string& url, const std::filesystem::path& report) {
  std::vector<std::string> args{"/usr/bin/time", "-f", "%M", "-o", report.string(), "curl", "-s", "-f", "-o",
                                "/dev/null", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start /usr/bin/time");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || status != 0) throw std::runtime_error("curl failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long peak = -1;
  std::ifstream(report) >> peak;
  return {seconds, peak};
}

class CountingSink final : public service::http::BodySink {
 public:
  Result<void> head(long status, std::optional<std::uint64_t>) override {
    if (status != 200) return fail(fmt::format("status {}", status));
    return {};
  }
  Result<void> chunk(std::string_view bytes) override {
    bytes_ += bytes.size();
    seen_ ^= static_cast<unsigned char>(bytes.front());
    return {};
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
  unsigned char seen_ = 0;
};

service::http::Options options_for(std::uint64_t size) {
  service::http::Options options;
  options.max_body_bytes = size;
  return options;
}

Sample fetch_streamed(const std::string& url, std::uint64_t size) {
  reset_peak();
  const auto start = Clock::now();
  CountingSink sink;
  auto got = service::http::get_stream_blocking(url, sink, options_for(size));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got || got->sink_error || got->body_error || sink.bytes() != size) throw std::runtime_error("streamed fetch failed");
  return {seconds, peak_kib()};
}

Sample fetch_whole(const std::string& url, std::uint64_t size) {
  reset_peak();
  const auto start = Clock::now();
  service::http::Request request;
  request.url = url;
  auto got = service::http::send_blocking(request, options_for(size));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got || got->status != 200 || got->body_error || got->body.size() != size)
    throw std::runtime_error("whole fetch failed");
  return {seconds, peak_kib()};
}

struct Road {
  const char* name;
  std::vector<Sample> samples;

  double median_seconds() const {
    std::vector<double> t;
    for (const Sample& s : samples) t.push_back(s.seconds);
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  void print() const {
    std::vector<double> t;
    long peak = 0;
    for (const Sample& s : samples) {
      t.push_back(s.seconds);
      peak = std::max(peak, s.peak_kib);
    }
    std::sort(t.begin(), t.end());
    std::printf("%-28s %8.3f / %8.3f / %8.3f s   peak RSS %7.1f MiB\n", name, t.front(), t[t.size() / 2], t.back(),
                static_cast<double>(peak) / 1024);
  }
};

}  // namespace

int main() {
  const std::uint64_t size = env_or("QUENLO_BENCH_MB", 100) << 20;
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_or("QUENLO_BENCH_ROUNDS", 5));
  if (auto init = service::http::global_init(); !init) {
    std::fprintf(stderr, "%s\n", init.error().render().c_str());
    return 1;
  }
  test_support::TempDir dir;
  write_file(dir.path() / "big.bin", size);
  auto nginx = test_support::Nginx::start({.root = dir.path(), .server = "", .tls_cert = {}, .tls_key = {}});
  if (!nginx) {
    std::fprintf(stderr, "%s\n", nginx.error().render().c_str());
    return 1;
  }
  const std::string url = (*nginx)->url("/big.bin");
  std::printf("%llu MiB from %s, %llu rounds\n", static_cast<unsigned long long>(size >> 20), url.c_str(),
              static_cast<unsigned long long>(rounds));

  Road curl{"curl -o /dev/null", {}};
  Road streamed{"streamed to a consumer", {}};
  Road whole{"kept whole (reserved once)", {}};
  const std::filesystem::path report = dir.path() / "curl-peak";
  (void)fetch_with_curl(url, report);  // the file into the page cache
  for (std::uint64_t r = 0; r < rounds; ++r) {
    for (std::uint64_t k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: curl.samples.push_back(fetch_with_curl(url, report)); break;
        case 1: streamed.samples.push_back(fetch_streamed(url, size)); break;
        default: whole.samples.push_back(fetch_whole(url, size)); break;
      }
    }
  }
  std::printf("%-28s %8s   %8s   %8s\n", "wall time", "min", "median", "max");
  for (const Road* road : {&curl, &streamed, &whole}) road->print();
  std::printf("streamed: %.2fx curl's time (goal: at most 1.50); kept whole: %.2fx\n",
              streamed.median_seconds() / curl.median_seconds(), whole.median_seconds() / curl.median_seconds());
  return 0;
}
