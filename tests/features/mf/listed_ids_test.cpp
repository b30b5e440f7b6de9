// Where listed paths lead, kept between asks: after each change the answer
// is what the file system says now, and names nothing changed are not
// looked up again.
#include "features/mf/listed_ids.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "runtime/test_support.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::features::mf {
namespace {

namespace fs = std::filesystem;
using file_paths::FileId;

struct Listed {
  runtime::test::CurrentRuntime runtime{2};
  test_support::TempDir tmp;
  fs::path inputs = tmp.path() / "top" / "inputs";
  fs::path elsewhere = tmp.path() / "elsewhere";
  std::shared_ptr<ListedIds> ids;
  // What the list holds, and what it told of so far.
  std::set<std::string> listed;
  std::set<std::string> told;
  // Every id a listed path led to at an ask: old ones must match no more.
  std::set<std::pair<dev_t, ino_t>> seen;
  // The queue lost count of its changes: the next ask gets the whole list.
  bool lost = false;

  explicit Listed(bool watched) {
    fs::create_directories(inputs);
    fs::create_directories(elsewhere);
    std::unique_ptr<platform::DirectoryWatch> watch;
    if (watched) {
      auto made = platform::DirectoryWatch::create();
      EXPECT_TRUE(made) << made.error().render();
      if (made) watch = std::move(*made);
    }
    ids = std::make_shared<ListedIds>(std::move(watch));
  }
  static void write(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

  // The list's changes since it last told, as the queue gives them.
  ListedIds::ListChanges changes(bool whole) {
    ListedIds::ListChanges out;
    out.whole = whole || std::exchange(lost, false);
    if (out.whole) {
      for (const std::string& path : listed) out.paths.emplace_back(path, true);
    } else {
      for (const std::string& path : listed)
        if (!told.contains(path)) out.paths.emplace_back(path, true);
      for (const std::string& path : told)
        if (!listed.contains(path)) out.paths.emplace_back(path, false);
    }
    told = listed;
    return out;
  }
  // Asks with the list now `paths`: each id that a listed path led to at
  // any ask matches exactly the listed paths that lead to it now.
  void expect_truth(const std::vector<std::string>& paths, const std::string& what) {
    listed = {paths.begin(), paths.end()};
    for (const std::string& path : paths)
      if (const auto id = file_paths::file_id(path)) seen.emplace(id->device, id->inode);
    std::vector<FileId> wanted;
    for (const auto& [device, inode] : seen) wanted.push_back(FileId{device, inode});
    ListedIds::ListSource source = [this](bool whole) { return changes(whole); };
    auto answer = runtime::test::block_on(runtime.rt(), ListedIds::matches(ids, source, wanted));
    ASSERT_TRUE(answer) << what << ": " << answer.error().render();
    ASSERT_EQ(answer->size(), wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      std::vector<std::string> expected;
      for (const std::string& path : listed)
        if (file_paths::file_id(path) == wanted[k]) expected.push_back(path);
      std::vector<std::string> got = (*answer)[k];
      std::ranges::sort(got);
      EXPECT_EQ(got, expected) << what << ": inode " << wanted[k].inode;
    }
  }
};

TEST(ListedIds, EachChangeIsSeenAndWhatNothingChangedIsNotLookedUpAgain) {
  Listed t(true);
  const fs::path a = t.inputs / "a.png";
  const fs::path b = t.inputs / "b.png";
  const fs::path link = t.inputs / "link.png";
  const fs::path target = t.elsewhere / "target.png";
  Listed::write(a);
  Listed::write(b);
  Listed::write(target);
  fs::create_symlink(target, link);
  const std::vector<std::string> paths = {a.string(), b.string(), link.string(), (t.inputs / "later.png").string()};
  t.expect_truth(paths, "first ask");
  const std::size_t first = t.ids->lookups();
  EXPECT_EQ(first, paths.size());

  // Asked again with nothing changed: only the link is looked up.
  t.expect_truth(paths, "unchanged");
  EXPECT_EQ(t.ids->lookups(), first + 1);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"replaced by a rename over it", [&] {
         Listed::write(t.elsewhere / "new.png");
         fs::rename(t.elsewhere / "new.png", a);
       }},
      {"deleted", [&] { fs::remove(b); }},
      {"made where nothing was", [&] { Listed::write(t.inputs / "later.png"); }},
      {"made again", [&] { Listed::write(b); }},
      {"the link's file replaced where the listed folder hears nothing", [&] {
         fs::remove(target);
         Listed::write(target);
       }},
      {"the link turned elsewhere", [&] {
         fs::remove(link);
         fs::create_symlink(a, link);
       }},
      {"the listed folder renamed away and another put in its place", [&] {
         fs::rename(t.inputs, t.tmp.path() / "top" / "old");
         fs::create_directories(t.inputs);
         for (const char* name : {"a.png", "b.png", "later.png"}) Listed::write(t.inputs / name);
         fs::create_symlink(target, link);
       }},
      {"a folder above renamed away and another put in its place", [&] {
         fs::rename(t.tmp.path() / "top", t.tmp.path() / "was");
         fs::create_directories(t.inputs);
         for (const char* name : {"a.png", "b.png", "later.png"}) Listed::write(t.inputs / name);
       }},
  };
  for (const Case& c : cases) {
    c.change();
    t.expect_truth(paths, c.what);
  }
}

// A path that left the list is not trusted when it comes back: its changes
// meanwhile were heard while nobody kept it.
TEST(ListedIds, APathListedAgainIsLookedUpAgain) {
  Listed t(true);
  const fs::path a = t.inputs / "a.png";
  const fs::path b = t.inputs / "b.png";
  Listed::write(a);
  Listed::write(b);
  t.expect_truth({a.string(), b.string()}, "both listed");
  t.expect_truth({b.string()}, "one left");
  Listed::write(t.elsewhere / "new.png");
  fs::rename(t.elsewhere / "new.png", a);
  t.expect_truth({b.string()}, "changed while away");
  t.expect_truth({a.string(), b.string()}, "back");
}

// The whole list in place of its changes: what it no longer holds is gone.
TEST(ListedIds, TheWholeListReplacesWhatWasKnown) {
  Listed t(true);
  const fs::path a = t.inputs / "a.png";
  const fs::path b = t.inputs / "b.png";
  const fs::path c = t.elsewhere / "c.png";
  for (const fs::path& path : {a, b, c}) Listed::write(path);
  t.expect_truth({a.string(), b.string()}, "first");
  t.lost = true;
  t.expect_truth({b.string(), c.string()}, "whole");
}

TEST(ListedIds, WithoutAWatchEveryNameIsLookedUpAtEachAsk) {
  Listed t(false);
  const fs::path a = t.inputs / "a.png";
  Listed::write(a);
  const std::vector<std::string> paths = {a.string(), (t.inputs / "missing.png").string(), "/a/../relative"};
  t.expect_truth(paths, "first");
  fs::remove(a);
  t.expect_truth(paths, "deleted");
  EXPECT_EQ(t.ids->lookups(), 2 * paths.size());
}

}  // namespace
}  // namespace quenlo::features::mf
