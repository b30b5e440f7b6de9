// A path's name read without a copy is the last part of its normal spelling.
#include "features/mf/file_paths/file_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quenlo::features::mf::file_paths {
namespace {

// The last component of the normal spelling, as the name is defined.
std::string last_of_normal(std::string_view path) {
  const std::string normal = lexically_normal(path);
  const auto slash = normal.rfind('/');
  return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

TEST(FilePaths, ANameViewIsTheLastPartOfTheNormalSpelling) {
  const std::vector<std::string> paths = {
      "/in/a.mp4", "a.mp4",   "/in/a.mp4/", "/in//a.mp4", "/in/./a.mp4", "/in/a.mp4/.", "/in/a.mp4/./",
      "/in/..",    "..",      "a/..",       "/",          "//",          "/.",          "/./.",
      "",          ".",       "./",         "./.",        "a/./.",       ".hidden",     "/in/.hidden/",
      "/in/...",   "a/b//./"};
  for (const std::string& path : paths) {
    EXPECT_EQ(name_view(path), last_of_normal(path)) << "'" << path << "'";
    EXPECT_EQ(name_of(path), last_of_normal(path)) << "'" << path << "'";
  }
}

// Many paths at once lead where each alone does: plain files, links, a
// missing name or folder, a folder, parent steps and the root.
TEST(FilePaths, ManyPathsLeadWhereEachDoesAlone) {
  const auto top = std::filesystem::temp_directory_path() / ("file-ids-" + std::to_string(::getpid()));
  std::filesystem::remove_all(top);
  std::filesystem::create_directories(top / "a" / "b");
  std::ofstream(top / "a" / "one.mp4") << "1";
  std::ofstream(top / "a" / "b" / "two.mp4") << "2";
  std::filesystem::create_symlink(top / "a" / "one.mp4", top / "a" / "b" / "link.mp4");
  std::filesystem::create_directory_symlink(top / "a", top / "via");
  std::filesystem::create_symlink(top / "nowhere", top / "a" / "dangling.mp4");
  const std::string t = top.string();
  const std::vector<std::string> spelled = {
      t + "/a/one.mp4",     t + "/a/b/two.mp4",      t + "/a/b/link.mp4", t + "/via/one.mp4",
      t + "/via/b/../one.mp4", t + "/a/missing.mp4", t + "/missing/x.mp4", t + "/a/one.mp4/x",
      t + "/a/dangling.mp4", t + "/a/b",            t + "/a/b/",         t + "/a/..",
      "/",                  t + "/a/one.mp4",
  };
  const std::vector<std::string_view> paths(spelled.begin(), spelled.end());
  const std::vector<Entry> entries = file_entries(paths);
  ASSERT_EQ(entries.size(), spelled.size());
  std::vector<std::optional<FileId>> found;
  for (const Entry& entry : entries) found.push_back(entry.id);
  for (std::size_t i = 0; i < spelled.size(); ++i) EXPECT_EQ(found[i], file_id(spelled[i])) << spelled[i];
  EXPECT_TRUE(found[0] && found[2] && found[3] && found[4]);
  EXPECT_EQ(found[2], found[0]) << "a link leads to its file";
  EXPECT_FALSE(found[5] || found[6] || found[7] || found[8]);
  // Only the names that are links say so, the dangling one too.
  for (std::size_t i = 0; i < spelled.size(); ++i)
    EXPECT_EQ(entries[i].link, i == 2 || i == 8) << spelled[i];
  std::filesystem::remove_all(top);
}

}  // namespace
}  // namespace quenlo::features::mf::file_paths
