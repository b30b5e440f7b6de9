// A path's name read without a copy is the last part of its normal spelling.
#include "features/mf/file_paths/file_paths.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quenlo::features::mf::file_paths
