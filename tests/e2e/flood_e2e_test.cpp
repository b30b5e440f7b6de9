// One client that pipelines many big calls and reads nothing: the real
// program keeps its memory bounded, answers other clients meanwhile, and
// every answer still arrives once the client reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/private_home.hpp"
#include "support/files.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::count_of;
using nlohmann::json;
using test_support::IpcClient;

constexpr std::size_t kEntries = 2000;
constexpr int kFloodCalls = 150;
// Far below what the flood held before it was bounded (gigabytes), and the
// bound the program aims for.
constexpr long kMaxGrowthKiB = 200 * 1024;

// The sanitizer build keeps freed memory aside (256 MB by default) to catch
// late uses: that is its memory, not the program's.
std::string asan_options() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ':';
  return options + "quarantine_size_mb=16";
}

TEST(FloodE2e, OneClientCannotGrowTheProcessAndOthersAreStillAnswered) {
  PrivateHome home;
  const test_support::TempDir& tmp = home.tmp;
  const fs::path dir = tmp.path() / "many";
  fs::create_directory(dir);
  for (std::size_t i = 0; i < kEntries; ++i)
    std::ofstream(dir / (std::string(60, 'n') + std::to_string(i)));

  auto process = home.start({{"ASAN_OPTIONS", asan_options()}});
  ASSERT_TRUE(process) << process.error().render();
  const fs::path socket = home.socket;
  auto other = IpcClient::connect(socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(other) << other.error().render();
  const json args{{"path", dir.string()}};
  auto warm = other->call("corvane_fs_read_dir", args);
  ASSERT_TRUE(warm) << warm.error().render();
  ASSERT_EQ(warm->value.size(), kEntries) << warm->value.dump().substr(0, 200);
  const long idle = test_support::process_status_kib(process->pid(), "VmRSS");
  ASSERT_GT(idle, 0);

  // Long request lines (the same directory, spelt with many slashes), so
  // that the flood is more than the sockets' buffers can take.
  auto flood = IpcClient::connect(socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(flood) << flood.error().render();
  const std::string padded = tmp.path().string() + std::string(4000 - tmp.path().native().size(), '/') + "many";
  std::string lines;
  for (int id = 1; id <= kFloodCalls; ++id)
    lines += json{{"id", id}, {"window", "main"}, {"cmd", "corvane_fs_read_dir"}, {"args", {{"path", padded}}}}.dump() +
             "\n";
  std::atomic<bool> all_sent{false};
  std::thread writer([&] {
    // A write cut short by the test's end is read, not dropped.
    const Result<void> sent = flood->send_bytes(lines);
    all_sent = sent.has_value();
    if (!sent) (void)sent.error().message();
  });
  // Should the test stop early, the writer is not left blocked.
  struct Unblock {
    std::thread& writer;
    IpcClient& client;
    ~Unblock() {
      if (!writer.joinable()) return;
      client.shutdown_write();
      writer.join();
    }
  } unblock{writer, *flood};

  // The flooding client reads nothing, so the program cannot take all of
  // its calls; others are answered all the same.
  for (int i = 0; i < 5; ++i) {
    auto answer = other->call("corvane_fs_read_dir", args);
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_EQ(answer->value.size(), kEntries);
  }
  EXPECT_FALSE(all_sent);
  EXPECT_LT(test_support::process_status_kib(process->pid(), "VmHWM") - idle, kMaxGrowthKiB);

  // Every answer arrives once the client reads (as text: parsing them all
  // would be most of the test).
  std::set<int> ids;
  int events = 0;
  for (int i = 0; i < kFloodCalls; ++i) {
    auto line = flood->next_line();
    ASSERT_TRUE(line) << "after " << ids.size() << " answers: " << line.error().render();
    // Every client hears the events too, such as a window's title set late
    // in a slow start.
    if (line->starts_with("{\"event\":")) {
      ASSERT_LT(++events, 100) << line->substr(0, 300);
      --i;
      continue;
    }
    int id = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "{\"id\":%d,\"ok\":[", &id), 1) << line->substr(0, 300);
    ids.insert(id);
    EXPECT_EQ(count_of(*line, "\"name\":"), kEntries) << line->substr(0, 300);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFloodCalls));
  writer.join();
  EXPECT_TRUE(all_sent);
  EXPECT_LT(test_support::process_status_kib(process->pid(), "VmHWM") - idle, kMaxGrowthKiB);

  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0) << process->stderr_text();
}

}  // namespace
}  // namespace quenlo::e2e
