// Where listed paths lead, kept between asks: after each change the answer
// is what the file system says now, and names nothing changed are not
// looked up again.
#include "features/mf/listed_ids.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
  std::vector<std::optional<FileId>> ask(const std::vector<std::string>& paths) {
    auto answer = runtime::test::block_on(runtime.rt(), ListedIds::ids(ids, paths));
    EXPECT_TRUE(answer) << answer.error().render();
    return answer ? *answer : std::vector<std::optional<FileId>>(paths.size());
  }
  // The answer against each path's file looked up now.
  void expect_truth(const std::vector<std::string>& paths, const std::string& what) {
    const auto answer = ask(paths);
    ASSERT_EQ(answer.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(answer[i], file_paths::file_id(paths[i])) << what << ": " << paths[i];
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
