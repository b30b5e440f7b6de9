// The directory watch on real directories: which entries count as changed
// after which change, and when everything does.
#include "platform/directory_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/ipc_client.hpp"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

// Every test begins with one watched directory, inputs, holding two files, and an unwatched
// elsewhere outside root. SetUp has already spent the first ask, so a later take reports just what
// happened after it. The extra level, root, lets a test move or chmod an ancestor of inputs
// without touching the temporary directory itself.
class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inputs);
    fs::create_directories(elsewhere);
    write(inputs / "a.png");
    write(inputs / "b.png");
    auto made = DirectoryWatch::create();
    ASSERT_TRUE(made) << made.error().render();
    watch = std::move(*made);
    watch->watch(inputs.string());
    // The first ask after a directory is watched counts all its entries.
    const auto first = watch->take();
    EXPECT_TRUE(first.directories.contains(inputs.string()));
    EXPECT_TRUE(first.may_have_changed((inputs / "a.png").string()));
  }

  static void write(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

  // The order of these fields matters: root, inputs and elsewhere are built from tmp in
  // declaration order, and watch, declared last, is destroyed while the directories still exist.
  test_support::TempDir tmp;
  fs::path root = tmp.path() / "top";
  fs::path inputs = root / "inputs";
  fs::path elsewhere = tmp.path() / "elsewhere";
  std::unique_ptr<DirectoryWatch> watch;
};

TEST_F(DirectoryWatchTest, OnlyTheEntryThatChangedCountsAsChanged) {
  const std::string a = (inputs / "a.png").string();
  const std::string b = (inputs / "b.png").string();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  // Each change is handed the path of a.png, and b.png beside it is the control that must stay
  // unchanged.
  const Case cases[] = {
      {"written again", [&](const fs::path& p) { write(p, "new"); }},
      {"deleted", [&](const fs::path& p) { fs::remove(p); }},
      {"made unreadable", [&](const fs::path& p) { fs::permissions(p, fs::perms::none); }},
      {"renamed away", [&](const fs::path& p) { fs::rename(p, elsewhere / "away.png"); }},
      {"replaced by a rename onto it", [&](const fs::path& p) {
         // The new content is first written under another name in the same directory, so the
         // rename is the only event that names the target.
         write(inputs / "other.tmp", "other");
         fs::rename(inputs / "other.tmp", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings the file back when the case before it deleted or renamed it. After the unreadable
    // case the open may fail, which an ofstream does without throwing; the file still exists then,
    // and the next line restores its mode.
    write(a);
    fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write);
    (void)watch->take();
    // The take above drained the events of this preparation, so a change seen here would be one
    // that was reported twice.
    EXPECT_FALSE(watch->take().may_have_changed(a)) << "nothing changed since the last ask";
    c.change(a);
    const auto changes = watch->take();
    EXPECT_FALSE(changes.all);
    EXPECT_TRUE(changes.may_have_changed(a));
    EXPECT_FALSE(changes.may_have_changed(b));
    EXPECT_FALSE(watch->take().may_have_changed(a)) << "a change is told once";
  }
  // Changes outside the watched directory are not heard at all.
  write(elsewhere / "c.png");
  EXPECT_FALSE(watch->take().may_have_changed((elsewhere / "c.png").string()));
}

TEST_F(DirectoryWatchTest, AnAncestorThatMovesOrChangesItsModeChangesEverything) {
  const std::string a = (inputs / "a.png").string();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
  };
  // The owner keeps full access in both modes, so inputs stays reachable and only the change of
  // mode itself is tested.
  const Case cases[] = {
      {"the parent's mode", [&] { fs::permissions(root, fs::perms::owner_all); },
       [&] { fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec); }},
      {"the parent renamed", [&] { fs::rename(root, tmp.path() / "moved"); },
       [&] { fs::rename(tmp.path() / "moved", root); }},
      {"the directory itself renamed", [&] { fs::rename(inputs, root / "gone"); },
       [&] { fs::rename(root / "gone", inputs); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Watched anew each time: a renamed directory keeps its watch under its new name.
    watch->keep_only({});
    watch->watch(inputs.string());
    (void)watch->take();
    c.change();
    // One event on an ancestor can affect every path below it, so the answer is expected to cover
    // everything rather than single entries.
    EXPECT_TRUE(watch->take().all);
    c.undo();
    (void)watch->take();
  }
  // A sibling of the path's next directory does not move it.
  watch->keep_only({});
  watch->watch(inputs.string());
  (void)watch->take();
  // Both new entries land in directories that lie on the way to inputs, but neither name is a
  // component of its path.
  fs::create_directories(root / "sibling");
  write(tmp.path() / "beside.txt");
  const auto changes = watch->take();
  EXPECT_FALSE(changes.all);
  EXPECT_FALSE(changes.may_have_changed(a));
}

TEST_F(DirectoryWatchTest, DirectoriesThatCannotBeHeardAreNeverTrusted) {
  // A missing directory, and one on a file system whose type is not trusted
  // (here: the test machine's own, named as untrusted).
  const fs::path missing = tmp.path() / "missing";
  // Watching a missing directory still registers it: it is one of the three counted below.
  watch->watch(missing.string());
  struct statfs info {};
  ASSERT_EQ(::statfs(tmp.path().c_str(), &info), 0);
  char type[32];
  // The type is written in hexadecimal without a prefix, so 0xef53 gives "ef53" and the list
  // becomes "1234,ef53".
  std::snprintf(type, sizeof type, "%lx", static_cast<unsigned long>(info.f_type));
  ::setenv("QUENLO_TEST_UNTRUSTED_FS_TYPES", (std::string("1234,") + type).c_str(), 1);
  // The variable is set for this call alone, so inputs, watched in SetUp, stays trusted although
  // it lies on the same file system.
  watch->watch(elsewhere.string());
  ::unsetenv("QUENLO_TEST_UNTRUSTED_FS_TYPES");
  // A real change is told once, but these directories must count as changed on each ask, hence the
  // repetition.
  for (int ask = 0; ask < 3; ++ask) {
    const auto changes = watch->take();
    EXPECT_FALSE(changes.all);
    EXPECT_TRUE(changes.may_have_changed((missing / "x.png").string()));
    EXPECT_TRUE(changes.may_have_changed((elsewhere / "x.png").string()));
    EXPECT_FALSE(changes.may_have_changed((inputs / "a.png").string()));
  }
  EXPECT_EQ(watch->watched(), 3u);
  // Kept only for the trusted one, the others are forgotten.
  watch->keep_only({inputs.string()});
  EXPECT_EQ(watch->watched(), 1u);
  // Once forgotten, the directory turns from changed at each ask to not changed at all.
  EXPECT_FALSE(watch->take().may_have_changed((elsewhere / "x.png").string()));
}

TEST_F(DirectoryWatchTest, ADirectoryNoLongerKeptIsNoLongerHeard) {
  watch->keep_only({});
  EXPECT_EQ(watch->watched(), 0u);
  write(inputs / "a.png", "changed");
  const auto changes = watch->take();
  EXPECT_FALSE(changes.all);
  EXPECT_FALSE(changes.may_have_changed((inputs / "a.png").string()));
}

TEST_F(DirectoryWatchTest, LostEventsChangeEverything) {
  // More events than the kernel queues: two per file made.
  long queued = 0;
  // The value stays 0 when the file cannot be read, which leads to the skip below.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "the kernel queues " << queued << " events";
  // With a queue of 16384 this makes 8292 files and so 16584 events, just past the limit. The
  // names differ because the kernel merges identical events that follow each other.
  for (long i = 0; i < queued / 2 + 100; ++i) write(inputs / ("f" + std::to_string(i)));
  EXPECT_TRUE(watch->take().all);
  EXPECT_FALSE(watch->take().all) << "the overflow is told once";
}

}  // namespace
}  // namespace quenlo::platform
