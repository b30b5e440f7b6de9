// The inotify watcher on a real tree: which directories it follows at which
// depth, and that a directory moved in or renamed is reported under its new
// path.
#include "platform/file_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ipc_client.hpp"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kHangGuard{60};

// What the callback heard, as "created /path" lines and refusals.
class Heard {
 public:
  void add(WatcherNotice notice) {
    std::string line;
    if (const auto* e = std::get_if<FileEvent>(&notice)) {
      static constexpr const char* kNames[] = {"created", "moved-in", "moved-out", "removed"};
      line = std::string(kNames[static_cast<int>(e->kind)]) + " " + e->path;
    } else if (const auto* r = std::get_if<WatchRefused>(&notice)) {
      line = "refused " + r->directory;
    } else if (std::holds_alternative<EventsLost>(notice)) {
      line = "lost";
    } else {
      line = "failed";
    }
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Whether `line` arrives before the hang guard.
  bool wait_for(const std::string& line) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kHangGuard, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Watching {
  explicit Watching(std::optional<std::uint64_t> limit) {
    fs::create_directories(root);
    fs::create_directories(outside);
    auto made = FileWatcher::create([heard = heard](WatcherNotice n) { heard->add(std::move(n)); }, limit);
    EXPECT_TRUE(made) << made.error().render();
    if (made) watcher = std::move(*made);
  }
  void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  test_support::TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::path outside = tmp.path() / "outside";
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::unique_ptr<FileWatcher> watcher;
};

TEST(FileWatcher, DirectoriesBelowTheDepthLimitAreWatchedAndOthersNot) {
  Watching w(1);
  fs::create_directories(w.root / "sub");
  ASSERT_TRUE(w.watcher->watch(w.root.string()));
  // Depth 1 is not below the limit: nothing inside "sub" is heard.
  w.touch(w.root / "sub" / "deep.mp4");
  fs::create_directories(w.root / "new");
  w.touch(w.root / "new" / "deeper.mp4");
  w.touch(w.root / "top.mp4");
  ASSERT_TRUE(w.heard->wait_for("created " + (w.root / "top.mp4").string()));
  const auto lines = w.heard->lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"created " + (w.root / "new").string(),
                                             "created " + (w.root / "top.mp4").string()}));
  EXPECT_FALSE(w.watcher->watch((w.tmp.path() / "missing").string()));
}

TEST(FileWatcher, AMovedOrRenamedTreeIsHeardUnderItsNewPath) {
  Watching w(std::nullopt);
  fs::create_directories(w.root / "a" / "b");
  fs::create_directories(w.outside / "c" / "d");
  ASSERT_TRUE(w.watcher->watch(w.root.string()));

  fs::rename(w.root / "a", w.root / "renamed");
  fs::rename(w.outside / "c", w.root / "c");
  ASSERT_TRUE(w.heard->wait_for("moved-in " + (w.root / "c").string()));
  // Each watch follows its directory: files made now are heard where they are.
  w.touch(w.root / "renamed" / "b" / "one.mp4");
  w.touch(w.root / "c" / "d" / "two.mp4");
  ASSERT_TRUE(w.heard->wait_for("created " + (w.root / "c" / "d" / "two.mp4").string()));
  ASSERT_TRUE(w.heard->wait_for("created " + (w.root / "renamed" / "b" / "one.mp4").string()));
  for (const std::string& line : w.heard->lines()) EXPECT_EQ(line.find("/a/"), std::string::npos) << line;

  // A tree moved away is no longer heard: a marker made afterwards is the last line.
  fs::rename(w.root / "c", w.outside / "gone");
  w.touch(w.outside / "gone" / "d" / "three.mp4");
  w.touch(w.root / "marker.mp4");
  ASSERT_TRUE(w.heard->wait_for("created " + (w.root / "marker.mp4").string()));
  EXPECT_EQ(w.heard->lines().back(), "created " + (w.root / "marker.mp4").string());
}

}  // namespace
}  // namespace quenlo::platform
