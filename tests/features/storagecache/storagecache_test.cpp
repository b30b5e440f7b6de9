// The cache directories' size and their clean, on real directories under a
// private cache directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/ext/engine/state.hpp"
#include "features/mf/bare_handler.hpp"
#include "features/storagecache/storagecache.hpp"
#include "runtime/test_support.hpp"
#include "support/files.hpp"
#include "support/ipc_client.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::storagecache {
namespace {

namespace fs = std::filesystem;
using runtime::test::block_on;

// Every test works in its own temporary tree, which the cache lookup reaches through
// XDG_CACHE_HOME. rt refers into current and cache is built from tmp, so both must stay declared
// after what they use.
class StorageCacheTest : public ::testing::Test {
 protected:
  runtime::test::CurrentRuntime current{2};
  runtime::Runtime& rt = current.rt();
  test_support::TempDir tmp;
  fs::path cache = tmp.path() / "cache" / "com.quenlo";
  test_support::TestApp app;
  std::shared_ptr<mf::Handler> handler;

  void SetUp() override {
    // Set before the handler is made or a command runs, so that the user's real cache is never
    // counted or cleaned. The last argument replaces a value already set, such as the one from an
    // earlier test.
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1), 0);
    handler = mf::test::bare_handler(app);
  }
  void TearDown() override { app.wind_down(); }

  void write(const fs::path& path, std::size_t bytes) {
    // The bytes are written one for one, so the sizes in the tests can be added up exactly.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }
  Result<std::uint64_t> total() { return block_on(rt, commands::get_total_size_bytes()); }
  // The removal step can be swapped by a test. The call inside is qualified because this member
  // hides the namespace's clean.
  Result<std::uint64_t> clean(Remove remove = remove_entry) {
    return block_on(rt, storagecache::clean(handler, std::move(remove)));
  }
  // Names left in each cache directory, in list order; "-" for a missing one.
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto name : CACHE_DIRECTORY_NAMES) {
      const fs::path dir = cache / name;
      std::string listed = fs::exists(dir) ? "" : "-";
      // Each name is followed by a space: "a b " means two entries, and an empty string a
      // directory that exists with nothing in it.
      for (const auto& entry : test_support::names_in(dir)) listed += entry + " ";
      out.push_back(listed);
    }
    return out;
  }
};

TEST_F(StorageCacheTest, SizesCountFilesAndLinksAndTheCleanEmptiesEveryDirectory) {
  // Missing directories count nothing and are not made by the count.
  EXPECT_EQ(total().value(), 0u);
  EXPECT_FALSE(fs::exists(cache));

  write(cache / "previews-media" / "file_a.jpg", 100);
  // Two levels down, so the count has to recurse.
  write(cache / "thumbnails-gif-player" / "deep" / "er" / "frame.jpg", 20);
  fs::create_directories(cache / "temporary-jsext" / "empty" / "dirs");
  // A link to a directory outside counts its own size, not the target's.
  const fs::path outside = tmp.path() / "outside";
  write(outside / "big.bin", 5000);
  fs::create_directories(cache / "intermediate-output");
  fs::create_directory_symlink(outside, cache / "intermediate-output" / "link");
  // The size of a symbolic link is the length of the target path it stores.
  const std::uint64_t link_size = outside.string().size();
  // 100 for file_a.jpg, 20 for frame.jpg and the link's own length. Empty directories add nothing,
  // and 5120 plus would mean that the link was followed.
  EXPECT_EQ(total().value(), 120u + link_size);

  EXPECT_EQ(clean().value(), 0u);
  // Seven empty strings and no "-": the clean also creates the directories that were missing.
  EXPECT_EQ(contents(), std::vector<std::string>(7, ""));
  // The link was removed, not what it points to.
  EXPECT_EQ(fs::file_size(outside / "big.bin"), 5000u);
}

TEST_F(StorageCacheTest, ABusyJobRefusesTheCleanBeforeAnythingIsRemoved) {
  write(cache / "previews-media" / "file_a.jpg", 10);
  // A pending job is enough to refuse the clean, even though nothing is running yet.
  handler->engine()->jobs.insert("file_a", ext::engine::Job{ext::engine::Job::Pending{"file_a", "/in/a.mp4"}});
  auto refused = clean();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().render().starts_with("storage-cache-clean-clear-media-files\n")) << refused.error().render();
  EXPECT_TRUE(fs::exists(cache / "previews-media" / "file_a.jpg"));
  // This directory never existed, so its absence shows that the refusal also comes before
  // directories are made.
  EXPECT_FALSE(fs::exists(cache / "thumbnails-video-trimmer"));
}

TEST_F(StorageCacheTest, AFailingRemovalStopsTheCleanWhereItIs) {
  for (const auto name : CACHE_DIRECTORY_NAMES) {
    write(cache / name / "a", 1);
    write(cache / name / "b", 1);
  }
  // temporary-jsext is fourth in the list, so there are three directories on either side of it.
  const std::string fourth = (cache / "temporary-jsext" / "a").string();
  // Fails for this one path and passes the others to the real removal.
  auto failed = clean([&](const std::string& path, bool directory) -> Result<void> {
    if (path == fourth) return fail("storage-cache-remove-file-error path=" + path);
    return remove_entry(path, directory);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "storage-cache-remove-file-error path=" + fourth);
  const auto left = contents();
  EXPECT_EQ(std::vector<std::string>(left.begin(), left.begin() + 3), std::vector<std::string>(3, ""));
  // "b" isn't checked, since it may go before or after "a" depending on the order in which the
  // directory is read.
  EXPECT_NE(left[3].find("a "), std::string::npos);
  // The last three were never reached, and what had already been removed is not restored.
  EXPECT_EQ(std::vector<std::string>(left.begin() + 4, left.end()), std::vector<std::string>(3, "a b "));
}

}  // namespace
}  // namespace quenlo::features::storagecache
