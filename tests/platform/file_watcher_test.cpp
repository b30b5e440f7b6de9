// The inotify watcher on a real tree: which directories it follows at which
// depth, and that a directory moved in or renamed is reported under its new
// path.
#include "platform/file_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/ipc_client.hpp"
#include "support/failure.hpp"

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
      static constexpr const char* kNames[] = {"created", "moved-in", "moved-out", "removed", "written"};
      line = std::string(kNames[static_cast<int>(e->kind)]) + " " + e->path;
    } else if (const auto* r = std::get_if<WatchRefused>(&notice)) {
      line = "refused " + r->directory;
    } else if (const auto* gone = std::get_if<RootLost>(&notice)) {
      line = "lost " + gone->directory;
    } else if (const auto* back = std::get_if<RootBack>(&notice)) {
      line = "back " + back->directory + (back->since ? " since" : "");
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
  ASSERT_TRUE(w.heard->wait_for("written " + (w.root / "top.mp4").string()));
  const auto lines = w.heard->lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"created " + (w.root / "new").string(),
                                             "created " + (w.root / "top.mp4").string(),
                                             "written " + (w.root / "top.mp4").string()}));
  EXPECT_EQ(test_support::failure_message(w.watcher->watch((w.tmp.path() / "missing").string())),
            "No such file or directory");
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
  ASSERT_TRUE(w.heard->wait_for("written " + (w.root / "marker.mp4").string()));
  EXPECT_EQ(w.heard->lines().back(), "written " + (w.root / "marker.mp4").string());
}

TEST(FileWatcher, AFileIsHeardWhenItsWriterClosesIt) {
  Watching w(std::nullopt);
  ASSERT_TRUE(w.watcher->watch(w.root.string()));
  const std::string path = (w.root / "clip.mp4").string();
  {
    std::ofstream out(path);
    out << "first" << std::flush;
    ASSERT_TRUE(w.heard->wait_for("created " + path));
    out << "second" << std::flush;
    // Still open: only a marker's events come after the creation.
    w.touch(w.root / "marker.mp4");
    ASSERT_TRUE(w.heard->wait_for("written " + (w.root / "marker.mp4").string()));
    EXPECT_EQ(std::ranges::count(w.heard->lines(), "written " + path), 0);
  }
  ASSERT_TRUE(w.heard->wait_for("written " + path));
}

// A root that goes is told once and heard again once a directory is at its
// path: made again in its parent, put back by a rename, or made again with
// its parent, which only the retry finds.
TEST(FileWatcher, ARootThatGoesIsToldOnceAndWatchedAgainWhenItIsBack) {
  Watching w(std::nullopt);
  const fs::path parent = w.tmp.path() / "parent";
  const fs::path root = parent / "watched";
  fs::create_directories(root);
  ASSERT_TRUE(w.watcher->watch(root.string()));
  const std::string lost = "lost " + root.string();
  const std::string back = "back " + root.string() + " since";

  fs::remove_all(root);
  ASSERT_TRUE(w.heard->wait_for(lost));
  fs::create_directories(root);
  ASSERT_TRUE(w.heard->wait_for(back));
  w.touch(root / "one.mp4");
  ASSERT_TRUE(w.heard->wait_for("written " + (root / "one.mp4").string()));

  fs::rename(root, parent / "away");
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::ranges::count(w.heard->lines(), lost) == 2; }, kHangGuard));
  // The directory moved away is not heard under the root's path.
  w.touch(parent / "away" / "two.mp4");
  fs::rename(parent / "away", root);
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::ranges::count(w.heard->lines(), back) == 2; }, kHangGuard));
  w.touch(root / "three.mp4");
  ASSERT_TRUE(w.heard->wait_for("written " + (root / "three.mp4").string()));

  fs::remove_all(parent);
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::ranges::count(w.heard->lines(), lost) == 3; }, kHangGuard));
  fs::create_directories(root);
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::ranges::count(w.heard->lines(), back) == 3; }, kHangGuard));
  w.touch(root / "four.mp4");
  ASSERT_TRUE(w.heard->wait_for("written " + (root / "four.mp4").string()));
  // Made while its directory was away; heard only as it was deleted with the parent.
  for (const std::string& line : w.heard->lines())
    EXPECT_TRUE(line.find("two.mp4") == std::string::npos || line.starts_with("removed ")) << line;
}

}  // namespace
}  // namespace quenlo::platform
